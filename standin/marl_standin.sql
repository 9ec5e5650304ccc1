-- What the stand-in adds to a fresh cluster: the inspection extensions the tests use as
-- oracles, and the server function through which the server takes over a table whose relation
-- files the loader wrote directly.
CREATE EXTENSION IF NOT EXISTS pageinspect;
CREATE EXTENSION IF NOT EXISTS amcheck;
CREATE EXTENSION IF NOT EXISTS pg_buffercache;

-- For now: the table must exist (the regclass argument already guarantees it) and read back.
CREATE OR REPLACE FUNCTION marl_attach_tarn_data(rel regclass) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  row_count bigint;
BEGIN
  EXECUTE format('SELECT count(*) FROM %s', rel) INTO row_count;
END
$$;

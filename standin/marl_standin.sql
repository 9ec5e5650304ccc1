-- What the stand-in adds to a fresh database: the inspection extensions the tests use as
-- oracles, and the server function through which the server takes over a table whose relation
-- files the loader wrote directly (the marl_takeover extension, standin/marl_takeover/).
-- Safe to run again (everything is IF NOT EXISTS).
CREATE EXTENSION IF NOT EXISTS pageinspect;
CREATE EXTENSION IF NOT EXISTS amcheck;
CREATE EXTENSION IF NOT EXISTS pg_buffercache;
CREATE EXTENSION IF NOT EXISTS pg_visibility;

-- Earlier stand-ins defined marl_attach_tarn_data in PL/pgSQL, which neither WAL-logged the
-- loaded pages nor set their visibility map; such a function is replaced by the extension's.
DO $$
DECLARE
  old regprocedure := to_regprocedure('marl_attach_tarn_data(regclass)');
BEGIN
  IF old IS NOT NULL AND NOT EXISTS (
      SELECT 1 FROM pg_depend
       WHERE classid = 'pg_proc'::regclass AND objid = old AND deptype = 'e') THEN
    EXECUTE format('DROP FUNCTION %s', old);
  END IF;
END
$$;
CREATE EXTENSION IF NOT EXISTS marl_takeover;

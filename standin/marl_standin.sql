-- What the stand-in adds to a fresh cluster: the inspection extensions the tests use as
-- oracles, and the server function through which the server takes over a table whose relation
-- files the loader wrote directly. Safe to run again (everything is IF NOT EXISTS or
-- CREATE OR REPLACE).
CREATE EXTENSION IF NOT EXISTS pageinspect;
CREATE EXTENSION IF NOT EXISTS amcheck;
CREATE EXTENSION IF NOT EXISTS pg_buffercache;

-- marl_attach_tarn_data(rel): called by scree after it wrote rel's pages straight into the
-- relation files and before it attaches rel to the archive. The server had no part in writing
-- those pages, so it takes them over as it would take over files from an untrusted source:
--
--   1. REINDEX when rel has a TOAST relation: TOAST chunks are written without entries in the
--      TOAST index, and every read of a TOASTed value goes through that index.
--   2. Read every page back (count(*) goes through the checksum check of each page).
--   3. amcheck's verify_heapam, when installed, over rel and its TOAST data: any report is
--      corruption and fails the call with SQLSTATE XX001 (data_corrupted) and the first report.
--   4. ANALYZE: pages that never went through the executor leave the planner without
--      statistics (reltuples stays -1), and every plan over the partition would be a guess.
--
-- The failure of any step fails the call, and scree then reports "MARL unable to execute query"
-- with the server's text; the table stays unattached.
CREATE OR REPLACE FUNCTION marl_attach_tarn_data(rel regclass) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  row_count bigint;
  report record;
BEGIN
  IF (SELECT reltoastrelid FROM pg_class WHERE oid = rel) <> 0 THEN
    EXECUTE format('REINDEX TABLE %s', rel);
  END IF;

  EXECUTE format('SELECT count(*) FROM %s', rel) INTO row_count;

  IF to_regprocedure('verify_heapam(regclass,boolean,boolean,text,bigint,bigint)') IS NOT NULL THEN
    SELECT blkno, offnum, attnum, msg INTO report
      FROM verify_heapam(rel, on_error_stop => true, check_toast => true)
     LIMIT 1;
    IF FOUND THEN
      RAISE EXCEPTION 'relation % is corrupt: block %, offset %, attribute %: %',
                      rel, report.blkno, report.offnum, coalesce(report.attnum::text, '-'), report.msg
        USING ERRCODE = 'data_corrupted';
    END IF;
  END IF;

  EXECUTE format('ANALYZE %s', rel);
END
$$;

-- The role scree connects as: no superuser, no role attributes, only what its statements need.
-- Run it with psql as a superuser in the database scree loads into, after
-- CREATE EXTENSION marl_takeover there:
--
--   psql -d metrics -v ON_ERROR_STOP=1 -f /usr/share/scree/scree_role.sql
--   psql -d metrics -v ON_ERROR_STOP=1 -v scree_role=loader -f /usr/share/scree/scree_role.sql
--
-- The role is named by the psql variable scree_role (default scree). It gets no password: on
-- the server's machine scree runs as the server's OS user, so a peer mapping in pg_ident.conf
-- (`scree postgres scree`) with `local metrics scree peer map=scree` in pg_hba.conf lets it in.
-- Safe to run again; it also takes over the objects of an archive that another role (a
-- superuser, as earlier set-ups had it) created.
--
-- What scree does in the database, and what that needs:
--   * creates the archive metric_archive, the sequence seq_metric_chunk and the history table
--     scree_load_history when they are missing, and one table per file, in the schema public:
--     CREATE on the schema (PostgreSQL 15 no longer grants it to everybody);
--   * attaches each file's table to the archive, drops the tables of loads that did not finish,
--     takes a number from the sequence, records loads in the history: ownership of the archive
--     (and of its partitions), the sequence and the history table;
--   * marl_attach_tarn_data(regclass) of the extension marl_takeover, which takes over only
--     tables its caller owns: EXECUTE, taken away from everybody else;
--   * the start-up checks read pg_control_system(), pg_postmaster_start_time(), pg_settings and
--     current_setting(), which PostgreSQL 15 lets every role read: nothing to grant;
--   * with marl.takeover_verify on, the takeover runs amcheck's verify_heapam as the caller:
--     EXECUTE on it when amcheck is installed.
\set ON_ERROR_STOP 1
\if :{?scree_role}
\else
  \set scree_role scree
\endif

SELECT format('CREATE ROLE %I LOGIN', :'scree_role')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'scree_role') \gexec

BEGIN;
SELECT format('GRANT CONNECT ON DATABASE %I TO %I', current_database(), :'scree_role') \gexec
SELECT format('GRANT USAGE, CREATE ON SCHEMA public TO %I', :'scree_role') \gexec

-- An archive, sequence or history table made before the role existed: the role takes them
-- over, with the archive's partitions (ATTACH and DROP need the owner of both tables).
SELECT format('ALTER TABLE public.%I OWNER TO %I', c.relname, :'scree_role')
  FROM pg_class c
 WHERE c.relnamespace = 'public'::regnamespace
   AND (c.relname IN ('metric_archive', 'scree_load_history')
        OR c.oid IN (SELECT inhrelid FROM pg_inherits WHERE inhparent = to_regclass('public.metric_archive')))
   AND c.relkind IN ('r', 'p') \gexec
SELECT format('ALTER SEQUENCE public.seq_metric_chunk OWNER TO %I', :'scree_role')
 WHERE to_regclass('public.seq_metric_chunk') IS NOT NULL \gexec

-- Fails when the extension is missing: CREATE EXTENSION marl_takeover first.
REVOKE EXECUTE ON FUNCTION marl_attach_tarn_data(regclass) FROM PUBLIC;
SELECT format('GRANT EXECUTE ON FUNCTION marl_attach_tarn_data(regclass) TO %I', :'scree_role') \gexec
SELECT format('GRANT EXECUTE ON FUNCTION %s TO %I', p, :'scree_role')
  FROM to_regprocedure('verify_heapam(regclass, boolean, boolean, text, bigint, bigint)') AS p
 WHERE p IS NOT NULL \gexec
COMMIT;

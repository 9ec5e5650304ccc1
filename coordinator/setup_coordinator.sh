#!/bin/bash
# Sets up the coordinator of a metrics archive spread over several nodes: one PostgreSQL 15
# database whose metric_archive is partitioned by RANGE (instance_id) into one postgres_fdw
# foreign table per node, each reading that node's whole metric_archive (the one the node's
# scree loads into).
#
#   setup_coordinator.sh -d CONNINFO -f NODES_FILE [-u LOCAL_ROLE]
#
#   -d CONNINFO    libpq connection string (or URI) of the coordinator's database; the script
#                  connects as a superuser the first time (CREATE EXTENSION postgres_fdw)
#   -f NODES_FILE  the nodes and their ranges (nodes.example shows one)
#   -u LOCAL_ROLE  the coordinator role that gets the user mappings (and SELECT on the tables
#                  made here): default the role the script connects as; PUBLIC for every role.
#                  Run the script once more with another -u for each further role (the role
#                  that scree's coordinator connection uses needs one too)
#
# Each line of NODES_FILE names one node:
#
#   name  from  to  [key=value ...]
#
#   name        the node's foreign server on the coordinator, also the suffix of its tables
#               metric_archive_<name> and scree_node_identity_<name>: lower-case letters,
#               digits and _, not starting with a digit, at most 43 characters
#   from, to    its range of instance_id, the lower bound included and the upper one not: an
#               integer (42, -7), a string in single quotes ('host-a', 'it''s') for text
#               identifiers, MINVALUE or MAXVALUE
#   key=value   libpq options of the connection to the node (host, port, dbname, sslmode, ...)
#               and postgres_fdw server options (fetch_size, ...); user= and password= go into
#               the user mapping of LOCAL_ROLE instead. A value with blanks or quotes goes in
#               single quotes (password='a b'). Unless the line sets them, the server gets
#               async_capable 'true' (the nodes are read at the same time) and
#               connect_timeout '10' (a query touching a node that is down fails after 10 s)
#
# Blank lines are skipped; # outside quotes at the start of a word begins a comment. A file
# holding passwords should be readable by its owner alone.
#
# What it does, in one transaction on the coordinator (all of it or nothing):
#   * CREATE EXTENSION postgres_fdw when missing;
#   * per node: the foreign server with those options, and the user mapping of LOCAL_ROLE;
#     options of an existing server or mapping that differ from the file are changed (ALTER
#     ... OPTIONS (SET/ADD)), options the file does not name are left as they are;
#   * metric_archive when missing, with the columns of the first node's metric_archive
#     (names, types, NOT NULL, order), partitioned by RANGE (instance_id);
#   * per node: the partition metric_archive_<name>, a foreign table on the node's server
#     reading public.metric_archive there, when missing. A node whose partition is made is
#     read first (IMPORT FOREIGN SCHEMA): its metric_archive must exist (scree creates it) and
#     have the coordinator's columns. An existing partition whose range differs from the file
#     is refused; the script never detaches, drops or moves a partition;
#   * per node: the foreign table scree_node_identity_<name> (system_identifier bigint) reading
#     public.scree_node_identity there, which the node's scree checks at start-up;
#   * SELECT on metric_archive and the identity tables for LOCAL_ROLE when it lacks it;
#   * ALTER DATABASE ... SET enable_partitionwise_aggregate = on (each node then aggregates its
#     own rows), when not set yet.
# Running it again with the same file changes nothing; with a line added it adds that node.
# Nodes in the coordinator but no longer in the file are named and left alone.
#
# It prints each change (passwords never), then the number of changes; errors go to the
# standard error. Exit status 0 when done, 1 when the file or the coordinator refused or could
# not be reached (nothing changed then), 2 for a usage error. PSQL (environment) names the psql
# to run, by default the one on the PATH.
set -euo pipefail

usage() {
  echo "usage: $0 -d CONNINFO -f NODES_FILE [-u LOCAL_ROLE]" >&2
  exit 2
}

conninfo=""
nodes_file=""
local_role=""
have_conninfo=0
while getopts "d:f:u:h" opt; do
  case "$opt" in
    d) conninfo=$OPTARG; have_conninfo=1 ;;
    f) nodes_file=$OPTARG ;;
    u) local_role=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 0 ] || [ "$have_conninfo" != 1 ] || [ -z "$nodes_file" ]; then usage; fi
if [ ! -f "$nodes_file" ] || [ ! -r "$nodes_file" ]; then
  echo "$0: cannot read the nodes file \"$nodes_file\"" >&2
  exit 1
fi

# The file travels to the server as hexadecimal digits inside the script psql reads on its
# standard input: nothing of it can change the statements, and no password shows up in the
# process list.
nodes_hex=$(od -An -v -tx1 "$nodes_file" | tr -d ' \n')

run_psql() {
  {
    printf '\\set nodes_hex %s\n' "$nodes_hex"
    cat <<'SQL'
\set ON_ERROR_STOP 1
\set VERBOSITY terse
\pset format unaligned
\pset tuples_only on
SET client_min_messages = warning;
BEGIN;
CREATE TEMP TABLE scree_setup_input ON COMMIT DROP AS
SELECT :'nodes_file'::text AS file, :'local_role'::text AS local_role,
       convert_from(decode(:'nodes_hex', 'hex'), 'UTF8') AS body;
CREATE TEMP TABLE scree_setup_node (
  line integer NOT NULL,
  name text PRIMARY KEY,
  from_sql text NOT NULL,   -- the bound as SQL: an integer, a quoted literal, MINVALUE, MAXVALUE
  from_value text,          -- its value; NULL for MINVALUE and MAXVALUE
  to_sql text NOT NULL,
  to_value text
) ON COMMIT DROP;
CREATE TEMP TABLE scree_setup_option (
  name text NOT NULL,
  target text NOT NULL,     -- server or mapping
  ord integer NOT NULL,
  key text NOT NULL,
  value text NOT NULL
) ON COMMIT DROP;
CREATE TEMP TABLE scree_setup_log (
  id serial,
  change boolean NOT NULL,
  message text NOT NULL
) ON COMMIT DROP;

-- The words of a line: runs of characters other than blanks, where a part in single quotes
-- ('' inside for a quote) may hold blanks; a word starting with # ends the line. NULL for a
-- quote that is not closed.
CREATE FUNCTION pg_temp.scree_words(line text) RETURNS text[] LANGUAGE plpgsql IMMUTABLE AS $fn$
DECLARE
  words text[] := '{}';
  word text;
  pos integer := 1;
  len integer := length(line);
  c text;
BEGIN
  LOOP
    WHILE pos <= len AND substr(line, pos, 1) IN (' ', E'\t', E'\r') LOOP pos := pos + 1; END LOOP;
    EXIT WHEN pos > len OR substr(line, pos, 1) = '#';
    word := '';
    WHILE pos <= len AND substr(line, pos, 1) NOT IN (' ', E'\t', E'\r') LOOP
      c := substr(line, pos, 1);
      word := word || c;
      pos := pos + 1;
      IF c = '''' THEN
        LOOP
          IF pos > len THEN RETURN NULL; END IF;
          c := substr(line, pos, 1);
          word := word || c;
          pos := pos + 1;
          IF c = '''' THEN
            EXIT WHEN substr(line, pos, 1) <> '''';
            word := word || '''';
            pos := pos + 1;
          END IF;
        END LOOP;
      END IF;
    END LOOP;
    words := words || word;
  END LOOP;
  RETURN words;
END
$fn$;

-- A word that is one quoted string, without its quotes; NULL for any other word.
CREATE FUNCTION pg_temp.scree_unquote(word text) RETURNS text LANGUAGE sql IMMUTABLE AS $fn$
  SELECT CASE WHEN word ~ $re$^'([^']|'')*'$$re$
              THEN replace(substr(word, 2, length(word) - 2), '''''', '''') END
$fn$;

-- Reads the file into scree_setup_node and scree_setup_option; every bad line is reported,
-- with its number, before anything is changed.
DO $parse$
DECLARE
  input record;
  raw text;
  lineno bigint;
  words text[];
  problems text[] := '{}';
  node_name text;
  bound_sql text[];
  bound_value text[];
  i integer;
  word text;
  key text;
  value text;
  seen_keys text[];
  earlier integer;
BEGIN
  -- Two runs at the same time would each find a node missing and both create it.
  PERFORM pg_advisory_xact_lock(7305316146418755910);
  SELECT * INTO input FROM scree_setup_input;
  FOR raw, lineno IN SELECT l, n FROM regexp_split_to_table(input.body, E'\n') WITH ORDINALITY AS t(l, n) LOOP
    words := pg_temp.scree_words(raw);
    IF words IS NULL THEN
      problems := problems || format('line %s: a quote is not closed', lineno);
      CONTINUE;
    END IF;
    CONTINUE WHEN cardinality(words) = 0;
    IF cardinality(words) < 3 THEN
      problems := problems || format('line %s: expected "name from to [key=value ...]", found %s word(s)',
                                     lineno, cardinality(words));
      CONTINUE;
    END IF;
    node_name := words[1];
    IF node_name !~ '^[a-z_][a-z0-9_]*$' OR length(node_name) > 43 THEN
      problems := problems || format('line %s: node name %s: expected lower-case letters, digits and _, '
                                     'not starting with a digit, at most 43 characters', lineno, node_name);
      CONTINUE;
    END IF;
    SELECT s.line INTO earlier FROM scree_setup_node s WHERE s.name = node_name;
    IF FOUND THEN
      problems := problems || format('line %s: node %s is named on line %s already', lineno, node_name, earlier);
      CONTINUE;
    END IF;
    bound_sql := ARRAY[NULL, NULL];
    bound_value := ARRAY[NULL, NULL];
    FOR i IN 1..2 LOOP
      word := words[i + 1];
      IF word ~ '^[+-]?[0-9]+$' THEN
        bound_sql[i] := word;
        bound_value[i] := word;
      ELSIF upper(word) IN ('MINVALUE', 'MAXVALUE') THEN
        bound_sql[i] := upper(word);
      ELSIF pg_temp.scree_unquote(word) IS NOT NULL THEN
        bound_value[i] := pg_temp.scree_unquote(word);
        bound_sql[i] := quote_literal(bound_value[i]);
      ELSE
        problems := problems || format('line %s: %s bound %s: expected an integer, a string in single quotes, '
                                       'MINVALUE or MAXVALUE', lineno, CASE i WHEN 1 THEN 'lower' ELSE 'upper' END, word);
      END IF;
    END LOOP;
    CONTINUE WHEN bound_sql[1] IS NULL OR bound_sql[2] IS NULL;
    seen_keys := '{}';
    FOR i IN 4..cardinality(words) LOOP
      word := words[i];
      key := substring(word FROM '^([a-z_]+)=');
      IF key IS NULL THEN
        problems := problems || format('line %s: %s: expected key=value', lineno, word);
        CONTINUE;
      END IF;
      value := substr(word, length(key) + 2);
      IF value LIKE '''%' THEN
        value := pg_temp.scree_unquote(value);
      ELSIF value = '' OR strpos(value, '''') > 0 THEN
        value := NULL;
      END IF;
      IF value IS NULL THEN
        problems := problems || format('line %s: %s: the value is empty or quoted in part; write %s=''...'' '
                                       'to quote it whole', lineno, key, key);
      ELSIF key = ANY (seen_keys) THEN
        problems := problems || format('line %s: %s is given twice', lineno, key);
      ELSE
        seen_keys := seen_keys || key;
        INSERT INTO scree_setup_option
        VALUES (node_name, CASE WHEN key IN ('user', 'password') THEN 'mapping' ELSE 'server' END, i, key, value);
      END IF;
    END LOOP;
    INSERT INTO scree_setup_node VALUES (lineno, node_name, bound_sql[1], bound_value[1], bound_sql[2], bound_value[2]);
    -- What every node's server has unless its line says otherwise.
    INSERT INTO scree_setup_option
    SELECT node_name, 'server', 1000 + d.ord, d.key, d.value
      FROM (VALUES (1, 'async_capable', 'true'), (2, 'connect_timeout', '10')) AS d(ord, key, value)
     WHERE d.key <> ALL (seen_keys);
  END LOOP;
  IF cardinality(problems) > 0 THEN
    RAISE EXCEPTION '%', format('%s: %s', input.file, array_to_string(problems, E'\n' || input.file || ': '));
  END IF;
  IF NOT EXISTS (SELECT FROM scree_setup_node) THEN
    RAISE EXCEPTION '%: names no node', input.file;
  END IF;
END
$parse$;

-- Brings the coordinator to what the file says, node by node in the file's order. Any error
-- ends the transaction: nothing of the run stays.
DO $apply$
DECLARE
  input record;
  node record;
  role_name text;        -- as in pg_user_mappings.usename: 'public' for PUBLIC
  role_oid oid;          -- 0 for PUBLIC
  role_sql text;         -- the role as it goes into statements
  superuser boolean;
  archive regclass;
  scratch text := format('scree_setup_scratch_%s', pg_backend_pid());
  scratch_made boolean := false;
  srv record;
  um record;
  part record;
  key_type text;
  changes text;
  listed text;
  bounds text[];
  same boolean;
  partition_name text;
  identity_name text;
  err_text text;
  err_detail text;
  err_hint text;
  err_state text;
  shape_diff text;
BEGIN
  SELECT * INTO input FROM scree_setup_input;
  SELECT rolsuper INTO superuser FROM pg_roles WHERE rolname = current_user;
  IF input.local_role = 'PUBLIC' THEN
    role_name := 'public';
    role_oid := 0;
    role_sql := 'PUBLIC';
  ELSE
    role_name := coalesce(nullif(input.local_role, ''), current_user);
    SELECT oid INTO role_oid FROM pg_roles WHERE rolname = role_name;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'role % (-u) does not exist on the coordinator', quote_ident(role_name);
    END IF;
    role_sql := quote_ident(role_name);
  END IF;

  IF NOT EXISTS (SELECT FROM pg_extension WHERE extname = 'postgres_fdw') THEN
    CREATE EXTENSION postgres_fdw;
    INSERT INTO scree_setup_log (change, message) VALUES (true, 'extension postgres_fdw: created');
  END IF;

  -- Servers and user mappings.
  FOR node IN SELECT * FROM scree_setup_node ORDER BY line LOOP
    BEGIN
      SELECT s.oid, w.fdwname, s.srvoptions INTO srv
        FROM pg_foreign_server s JOIN pg_foreign_data_wrapper w ON w.oid = s.srvfdw
       WHERE s.srvname = node.name;
      IF NOT FOUND THEN
        SELECT string_agg(format('%I %L', o.key, o.value), ', ' ORDER BY o.ord) INTO listed
          FROM scree_setup_option o WHERE o.name = node.name AND o.target = 'server';
        EXECUTE format('CREATE SERVER %I FOREIGN DATA WRAPPER postgres_fdw OPTIONS (%s)', node.name, listed);
        INSERT INTO scree_setup_log (change, message) VALUES (true, format('server %s: created (%s)', node.name, listed));
      ELSE
        IF srv.fdwname <> 'postgres_fdw' THEN
          RAISE EXCEPTION 'server % exists already, with the foreign-data wrapper %, not postgres_fdw',
            node.name, srv.fdwname;
        END IF;
        SELECT string_agg(format('%s %I %L', CASE WHEN cur.option_name IS NULL THEN 'ADD' ELSE 'SET' END, o.key, o.value),
                          ', ' ORDER BY o.ord) INTO changes
          FROM scree_setup_option o
          LEFT JOIN pg_options_to_table(srv.srvoptions) cur ON cur.option_name = o.key
         WHERE o.name = node.name AND o.target = 'server' AND cur.option_value IS DISTINCT FROM o.value;
        IF changes IS NOT NULL THEN
          EXECUTE format('ALTER SERVER %I OPTIONS (%s)', node.name, changes);
          INSERT INTO scree_setup_log (change, message) VALUES (true, format('server %s: options %s', node.name, changes));
        END IF;
      END IF;

      SELECT m.umoptions INTO um FROM pg_user_mappings m WHERE m.srvname = node.name AND m.umuser = role_oid;
      IF NOT FOUND THEN
        SELECT string_agg(format('%I %L', o.key, o.value), ', ' ORDER BY o.ord),
               string_agg(CASE o.key WHEN 'password' THEN 'password set' ELSE format('%I %L', o.key, o.value) END, ', '
                          ORDER BY o.ord)
          INTO listed, changes
          FROM scree_setup_option o WHERE o.name = node.name AND o.target = 'mapping';
        EXECUTE format('CREATE USER MAPPING FOR %s SERVER %I', role_sql, node.name)
                || CASE WHEN listed IS NOT NULL THEN format(' OPTIONS (%s)', listed) ELSE '' END;
        INSERT INTO scree_setup_log (change, message)
        VALUES (true, format('user mapping for %s on server %s: created%s', role_sql, node.name,
                             CASE WHEN changes IS NOT NULL THEN format(' (%s)', changes) ELSE '' END));
      ELSIF EXISTS (SELECT FROM scree_setup_option o WHERE o.name = node.name AND o.target = 'mapping') THEN
        -- pg_user_mappings shows the options of another role's mapping to superusers only.
        IF NOT superuser AND role_oid <> (SELECT oid FROM pg_roles WHERE rolname = current_user) THEN
          RAISE EXCEPTION 'the options of the user mapping for % on server % can be read only by a superuser or by %: '
                          'connect as one of them', role_sql, node.name, role_sql;
        END IF;
        SELECT string_agg(format('%s %I %L', CASE WHEN cur.option_name IS NULL THEN 'ADD' ELSE 'SET' END, o.key, o.value),
                          ', ' ORDER BY o.ord),
               string_agg(format('%s %s', CASE WHEN cur.option_name IS NULL THEN 'ADD' ELSE 'SET' END,
                                 CASE o.key WHEN 'password' THEN 'password' ELSE format('%I %L', o.key, o.value) END),
                          ', ' ORDER BY o.ord)
          INTO listed, changes
          FROM scree_setup_option o
          LEFT JOIN pg_options_to_table(um.umoptions) cur ON cur.option_name = o.key
         WHERE o.name = node.name AND o.target = 'mapping' AND cur.option_value IS DISTINCT FROM o.value;
        IF listed IS NOT NULL THEN
          EXECUTE format('ALTER USER MAPPING FOR %s SERVER %I OPTIONS (%s)', role_sql, node.name, listed);
          INSERT INTO scree_setup_log (change, message)
          VALUES (true, format('user mapping for %s on server %s: options %s', role_sql, node.name, changes));
        END IF;
      END IF;
    EXCEPTION WHEN OTHERS THEN
      GET STACKED DIAGNOSTICS err_text = MESSAGE_TEXT, err_detail = PG_EXCEPTION_DETAIL,
                              err_hint = PG_EXCEPTION_HINT, err_state = RETURNED_SQLSTATE;
      RAISE EXCEPTION '%', format('%s: line %s (node %s): %s%s%s', input.file, node.line, node.name, err_text,
                                  E'\n' || nullif(err_detail, ''), E'\n' || nullif(err_hint, ''))
        USING ERRCODE = err_state;
    END;
  END LOOP;

  -- The archive, from the first node's when the coordinator has none.
  archive := to_regclass('public.metric_archive');
  IF archive IS NULL THEN
    SELECT * INTO node FROM scree_setup_node ORDER BY line LIMIT 1;
    BEGIN
      EXECUTE format('CREATE SCHEMA %I', scratch);
      scratch_made := true;
      EXECUTE format('IMPORT FOREIGN SCHEMA public LIMIT TO (metric_archive) FROM SERVER %I INTO %I', node.name, scratch);
      IF to_regclass(format('%I.metric_archive', scratch)) IS NULL THEN
        RAISE EXCEPTION 'the node has no table public.metric_archive: let its scree create it (start scree there once) first';
      END IF;
      EXECUTE format('CREATE TABLE public.metric_archive (LIKE %I.metric_archive) PARTITION BY RANGE (instance_id)', scratch);
      EXECUTE format('DROP FOREIGN TABLE %I.metric_archive', scratch);
    EXCEPTION WHEN OTHERS THEN
      GET STACKED DIAGNOSTICS err_text = MESSAGE_TEXT, err_detail = PG_EXCEPTION_DETAIL,
                              err_hint = PG_EXCEPTION_HINT, err_state = RETURNED_SQLSTATE;
      RAISE EXCEPTION '%', format('%s: line %s (node %s): making metric_archive like the node''s: %s%s%s',
                                  input.file, node.line, node.name, err_text,
                                  E'\n' || nullif(err_detail, ''), E'\n' || nullif(err_hint, ''))
        USING ERRCODE = err_state;
    END;
    archive := 'public.metric_archive'::regclass;
    SELECT string_agg(format('%I %s%s', a.attname, format_type(a.atttypid, a.atttypmod),
                             CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END), ', ' ORDER BY a.attnum)
      INTO listed
      FROM pg_attribute a WHERE a.attrelid = archive AND a.attnum > 0 AND NOT a.attisdropped;
    INSERT INTO scree_setup_log (change, message)
    VALUES (true, format('metric_archive: created (%s) PARTITION BY RANGE (instance_id), with the columns of node %s',
                         listed, node.name));
  ELSIF NOT EXISTS (SELECT FROM pg_partitioned_table p JOIN pg_attribute a ON a.attrelid = p.partrelid
                     WHERE p.partrelid = archive AND p.partstrat = 'r' AND p.partnatts = 1
                       AND a.attnum = p.partattrs[0] AND a.attname = 'instance_id') THEN
    RAISE EXCEPTION 'public.metric_archive exists on the coordinator, but is not partitioned by RANGE (instance_id)';
  END IF;
  SELECT format_type(a.atttypid, a.atttypmod) INTO key_type
    FROM pg_attribute a WHERE a.attrelid = archive AND a.attname = 'instance_id';

  -- Partitions and identity tables.
  FOR node IN SELECT * FROM scree_setup_node ORDER BY line LOOP
    BEGIN
      partition_name := 'metric_archive_' || node.name;
      identity_name := 'scree_node_identity_' || node.name;
      SELECT string_agg(format('%I', c.relname), ', ' ORDER BY c.relname) INTO listed
        FROM pg_inherits i
        JOIN pg_class c ON c.oid = i.inhrelid
        JOIN pg_foreign_table ft ON ft.ftrelid = c.oid
        JOIN pg_foreign_server s ON s.oid = ft.ftserver
       WHERE i.inhparent = archive AND s.srvname = node.name AND c.relname <> partition_name;
      IF listed IS NOT NULL THEN
        RAISE EXCEPTION 'the partition(s) % of metric_archive read server % already; its partition must be % alone',
          listed, node.name, partition_name;
      END IF;

      SELECT c.oid, c.relkind, c.relispartition, i.inhparent, s.srvname, ft.ftoptions,
             pg_get_expr(c.relpartbound, c.oid) AS bound
        INTO part
        FROM pg_class c
        LEFT JOIN pg_inherits i ON i.inhrelid = c.oid
        LEFT JOIN pg_foreign_table ft ON ft.ftrelid = c.oid
        LEFT JOIN pg_foreign_server s ON s.oid = ft.ftserver
       WHERE c.relname = partition_name AND c.relnamespace = 'public'::regnamespace;
      IF NOT FOUND THEN
        -- The node's archive must have the coordinator's columns: scree refuses to start
        -- otherwise, and queries would fail on the first row.
        IF NOT scratch_made THEN
          EXECUTE format('CREATE SCHEMA %I', scratch);
          scratch_made := true;
        END IF;
        EXECUTE format('IMPORT FOREIGN SCHEMA public LIMIT TO (metric_archive) FROM SERVER %I INTO %I', node.name, scratch);
        IF to_regclass(format('%I.metric_archive', scratch)) IS NULL THEN
          RAISE EXCEPTION 'the node has no table public.metric_archive: let its scree create it (start scree there once) first';
        END IF;
        WITH mine AS (
          SELECT row_number() OVER (ORDER BY a.attnum) AS n, a.attname,
                 format_type(a.atttypid, a.atttypmod) AS type, a.attnotnull
            FROM pg_attribute a WHERE a.attrelid = archive AND a.attnum > 0 AND NOT a.attisdropped),
        theirs AS (
          SELECT row_number() OVER (ORDER BY a.attnum) AS n, a.attname,
                 format_type(a.atttypid, a.atttypmod) AS type, a.attnotnull
            FROM pg_attribute a
           WHERE a.attrelid = to_regclass(format('%I.metric_archive', scratch)) AND a.attnum > 0 AND NOT a.attisdropped)
        SELECT string_agg(format('column %s: coordinator %s, node %s', coalesce(m.n, t.n),
                                 CASE WHEN m.n IS NULL THEN 'none'
                                      ELSE format('%I %s%s', m.attname, m.type, CASE WHEN m.attnotnull THEN ' NOT NULL' END) END,
                                 CASE WHEN t.n IS NULL THEN 'none'
                                      ELSE format('%I %s%s', t.attname, t.type, CASE WHEN t.attnotnull THEN ' NOT NULL' END) END),
                          '; ' ORDER BY coalesce(m.n, t.n))
          INTO shape_diff
          FROM mine m FULL JOIN theirs t ON t.n = m.n
         WHERE (m.attname, m.type, m.attnotnull) IS DISTINCT FROM (t.attname, t.type, t.attnotnull);
        EXECUTE format('DROP FOREIGN TABLE %I.metric_archive', scratch);
        IF shape_diff IS NOT NULL THEN
          RAISE EXCEPTION 'the node''s metric_archive differs from the coordinator''s: %', shape_diff;
        END IF;
        EXECUTE format('CREATE FOREIGN TABLE public.%I PARTITION OF public.metric_archive FOR VALUES FROM (%s) TO (%s) '
                       'SERVER %I OPTIONS (schema_name %L, table_name %L)',
                       partition_name, node.from_sql, node.to_sql, node.name, 'public', 'metric_archive');
        INSERT INTO scree_setup_log (change, message)
        VALUES (true, format('partition %s: created, FOR VALUES FROM (%s) TO (%s) on server %s',
                             partition_name, node.from_sql, node.to_sql, node.name));
      ELSE
        IF part.relkind <> 'f' OR part.srvname IS DISTINCT FROM node.name
           OR NOT ARRAY['schema_name=public', 'table_name=metric_archive'] <@ coalesce(part.ftoptions, '{}') THEN
          RAISE EXCEPTION 'public.% exists, but is not a foreign table on server % with the options '
                          '(schema_name ''public'', table_name ''metric_archive'')', partition_name, node.name;
        END IF;
        IF NOT part.relispartition OR part.inhparent IS DISTINCT FROM archive THEN
          RAISE EXCEPTION 'public.% exists, but is not a partition of metric_archive: attach it '
                          '(ALTER TABLE metric_archive ATTACH PARTITION ...) or drop it, then run the script again',
                          partition_name;
        END IF;
        bounds := regexp_match(part.bound,
          $re$^FOR VALUES FROM \((MINVALUE|MAXVALUE|'(?:[^']|'')*'|[^')]*)\) TO \((MINVALUE|MAXVALUE|'(?:[^']|'')*'|[^')]*)\)$$re$);
        same := bounds IS NOT NULL;
        IF same THEN
          FOR i IN 1..2 LOOP
            IF bounds[i] IN ('MINVALUE', 'MAXVALUE') OR (CASE i WHEN 1 THEN node.from_value ELSE node.to_value END) IS NULL THEN
              same := same AND bounds[i] = (CASE i WHEN 1 THEN node.from_sql ELSE node.to_sql END);
            ELSE
              BEGIN
                EXECUTE format('SELECT %L::%s = %L::%s', coalesce(pg_temp.scree_unquote(bounds[i]), bounds[i]), key_type,
                               CASE i WHEN 1 THEN node.from_value ELSE node.to_value END, key_type)
                  INTO STRICT same;
              EXCEPTION WHEN data_exception THEN
                same := false;
              END;
            END IF;
            EXIT WHEN NOT same;
          END LOOP;
        END IF;
        IF NOT same THEN
          RAISE EXCEPTION 'partition % is attached %, but the line says FROM (%) TO (%). The script never changes a '
                          'range, which would move rows between nodes: once the rows are where the new ranges say, '
                          'detach and drop the partition by hand and run the script again',
                          partition_name, part.bound, node.from_sql, node.to_sql;
        END IF;
      END IF;

      SELECT c.relkind, s.srvname, ft.ftoptions INTO part
        FROM pg_class c
        LEFT JOIN pg_foreign_table ft ON ft.ftrelid = c.oid
        LEFT JOIN pg_foreign_server s ON s.oid = ft.ftserver
       WHERE c.relname = identity_name AND c.relnamespace = 'public'::regnamespace;
      IF NOT FOUND THEN
        EXECUTE format('CREATE FOREIGN TABLE public.%I (system_identifier bigint) SERVER %I '
                       'OPTIONS (schema_name %L, table_name %L)', identity_name, node.name, 'public', 'scree_node_identity');
        INSERT INTO scree_setup_log (change, message)
        VALUES (true, format('foreign table %s: created, reading public.scree_node_identity on server %s',
                             identity_name, node.name));
      ELSIF part.relkind <> 'f' OR part.srvname IS DISTINCT FROM node.name
            OR NOT ARRAY['schema_name=public', 'table_name=scree_node_identity'] <@ coalesce(part.ftoptions, '{}') THEN
        RAISE EXCEPTION 'public.% exists, but is not a foreign table on server % with the options '
                        '(schema_name ''public'', table_name ''scree_node_identity'')', identity_name, node.name;
      END IF;

      -- Whoever holds the mapping reads through these tables.
      FOR listed IN SELECT unnest(ARRAY['metric_archive', identity_name]) LOOP
        IF (role_oid = 0 AND NOT EXISTS (
              SELECT FROM pg_class c, aclexplode(c.relacl) acl
               WHERE c.oid = format('public.%I', listed)::regclass AND acl.grantee = 0 AND acl.privilege_type = 'SELECT'))
           OR (role_oid <> 0 AND NOT has_table_privilege(role_oid, format('public.%I', listed), 'SELECT')) THEN
          EXECUTE format('GRANT SELECT ON public.%I TO %s', listed, role_sql);
          INSERT INTO scree_setup_log (change, message)
          VALUES (true, format('%s: SELECT granted to %s', listed, role_sql));
        END IF;
      END LOOP;
    EXCEPTION WHEN OTHERS THEN
      GET STACKED DIAGNOSTICS err_text = MESSAGE_TEXT, err_detail = PG_EXCEPTION_DETAIL,
                              err_hint = PG_EXCEPTION_HINT, err_state = RETURNED_SQLSTATE;
      RAISE EXCEPTION '%', format('%s: line %s (node %s): %s%s%s', input.file, node.line, node.name, err_text,
                                  E'\n' || nullif(err_detail, ''), E'\n' || nullif(err_hint, ''))
        USING ERRCODE = err_state;
    END;
  END LOOP;
  IF scratch_made THEN
    EXECUTE format('DROP SCHEMA %I', scratch);
  END IF;

  -- Partitions the file no longer names stay; the operator is told.
  INSERT INTO scree_setup_log (change, message)
  SELECT false, format('partition %s: not in %s; left as it is', c.relname, input.file)
    FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
   WHERE i.inhparent = archive
     AND c.relname NOT IN (SELECT 'metric_archive_' || n.name FROM scree_setup_node n)
   ORDER BY c.relname;

  IF NOT EXISTS (
      SELECT FROM pg_db_role_setting d
       WHERE d.setdatabase = (SELECT oid FROM pg_database WHERE datname = current_database())
         AND d.setrole = 0 AND 'enable_partitionwise_aggregate=on' = ANY (d.setconfig)) THEN
    EXECUTE format('ALTER DATABASE %I SET enable_partitionwise_aggregate = on', current_database());
    INSERT INTO scree_setup_log (change, message)
    VALUES (true, format('database %s: enable_partitionwise_aggregate = on (for new sessions)', current_database()));
  END IF;
END
$apply$;

SELECT message FROM scree_setup_log ORDER BY id;
SELECT CASE count(*) FILTER (WHERE change)
         WHEN 0 THEN 'nothing to change: the coordinator matches ' || (SELECT file FROM scree_setup_input)
         ELSE format('%s change(s) made', count(*) FILTER (WHERE change)) END
  FROM scree_setup_log;
COMMIT;
SQL
  } | "${PSQL:-psql}" -X -q -d "$conninfo" -v nodes_file="$nodes_file" -v local_role="$local_role" -f -
}

# psql's own prefix (psql:<stdin>:LINE:) says nothing to the reader of the file's messages.
# With pipefail the status is psql's when it failed.
if ! { run_psql 2>&1 1>&3 | sed -u 's/^psql:<stdin>:[0-9]*: //' >&2; } 3>&1; then
  exit 1
fi

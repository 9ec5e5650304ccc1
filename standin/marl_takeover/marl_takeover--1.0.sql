\echo Use "CREATE EXTENSION marl_takeover" to load this file. \quit

-- Called by scree after it wrote rel's pages straight into the relation files and before it
-- attaches rel to the archive; marl_takeover.c says what it does and why.
CREATE FUNCTION marl_attach_tarn_data(rel regclass) RETURNS void
AS 'MODULE_PATHNAME', 'marl_attach_tarn_data'
LANGUAGE C STRICT VOLATILE;

/*
 * marl_attach_tarn_data(rel): the server's takeover of a table whose pages scree's loader wrote
 * straight into the relation files, called after the load and before the table is attached to
 * the archive. The server had no part in writing those pages, so the call does for them what
 * the server does for a table it built itself, in this order:
 *
 *   1. AccessExclusiveLock on the table and its TOAST relation: nobody reads or changes either
 *      while the takeover runs.
 *   2. Rebuild the table's indexes, above all its TOAST relation's: the loader writes TOAST
 *      chunks without index entries, and every read of a TOASTed value goes through that index.
 *   3. With marl.takeover_verify on, amcheck's verify_heapam (when amcheck is installed) over
 *      the table and its TOAST values: any report fails the call with SQLSTATE XX001.
 *   4. The visibility and free space maps (page_maps.c): the loader writes both, and they are
 *      trusted once their sizes fit the table and their pages' checksums verify; a relation
 *      without them has them built here, which reads every page, so that a checksum failure
 *      (also XX001) ends the call here. Like the checks it comes before anything of the table
 *      reaches the WAL: a corrupt table is refused with nothing logged.
 *   5. Durability of every fork, the maps included (durability.c): full-page images in the WAL,
 *      or with wal_level minimal flushed buffers and synced files. With the loader's maps this
 *      is the only read of the heap pages (none at all with wal_level minimal).
 *   6. With marl.takeover_analyze on (the default), ANALYZE: pages that never went through the
 *      executor leave the planner without statistics (reltuples stays -1).
 *
 * Any failure raises an ERROR; the transaction then rolls back, and scree reports the error and
 * leaves the table unattached.
 */
#include "postgres.h"

#include "access/table.h"
#include "catalog/index.h"
#include "catalog/pg_am_d.h"
#include "catalog/pg_class_d.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"

#include "marl_takeover.h"

PG_MODULE_MAGIC;

/* Off by default: verify_heapam reads every tuple and every TOAST chunk once more. */
static bool takeover_verify = false;
static bool takeover_analyze = true;

void		_PG_init(void);

void
_PG_init(void)
{
	/* Superuser only: turning a safety check off is not the loader's decision. */
	DefineCustomBoolVariable("marl.takeover_verify",
							 "Checks a directly written table with amcheck before taking it over.",
							 "A corrupt table is refused with SQLSTATE XX001.",
							 &takeover_verify, false, PGC_SUSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("marl.takeover_analyze",
							 "Runs ANALYZE on a table after taking it over.",
							 NULL,
							 &takeover_analyze, true, PGC_USERSET, 0, NULL, NULL, NULL);
	MarkGUCPrefixReserved("marl");
}

/* Only what the loader writes: a permanent heap table. */
static void
check_target(Relation rel)
{
	if (rel->rd_rel->relkind != RELKIND_RELATION || rel->rd_rel->relam != HEAP_TABLE_AM_OID)
		ereport(ERROR,
				(errcode(ERRCODE_WRONG_OBJECT_TYPE),
				 errmsg("\"%s\" is not a heap table", RelationGetRelationName(rel))));
	if (rel->rd_rel->relpersistence != RELPERSISTENCE_PERMANENT)
		ereport(ERROR,
				(errcode(ERRCODE_WRONG_OBJECT_TYPE),
				 errmsg("\"%s\" is not a permanent table", RelationGetRelationName(rel))));
}

static char *
qualified_name(Relation rel)
{
	return quote_qualified_identifier(get_namespace_name(RelationGetNamespace(rel)),
									  RelationGetRelationName(rel));
}

static void
rebuild_indexes(Relation rel)
{
	ReindexParams params = {0};

	params.tablespaceOid = InvalidOid;
	reindex_relation(RelationGetRelid(rel), REINDEX_REL_PROCESS_TOAST, &params);
}

/*
 * verify_heapam stops at the first corrupt page; its first report names the place. The message
 * names the relation as regclass prints it, like every other message about it.
 */
static void
verify_with_amcheck(Relation rel)
{
	Oid			argtypes[1] = {REGCLASSOID};
	Datum		values[1] = {ObjectIdGetDatum(RelationGetRelid(rel))};
	bool		installed;
	bool		isnull;

	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "SPI_connect failed");
	if (SPI_execute("SELECT to_regprocedure("
					"'verify_heapam(regclass,boolean,boolean,text,bigint,bigint)') IS NOT NULL",
					true, 1) != SPI_OK_SELECT || SPI_processed != 1)
		elog(ERROR, "cannot look up verify_heapam");
	installed = DatumGetBool(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
	if (installed)
	{
		if (SPI_execute_with_args("SELECT blkno, offnum, attnum, msg FROM verify_heapam("
								  "$1, on_error_stop => true, check_toast => true) LIMIT 1",
								  1, argtypes, values, NULL, false, 1) != SPI_OK_SELECT)
			elog(ERROR, "verify_heapam failed");
		if (SPI_processed > 0)
		{
			HeapTuple	report = SPI_tuptable->vals[0];
			TupleDesc	desc = SPI_tuptable->tupdesc;
			char	   *attnum = SPI_getvalue(report, desc, 3);

			ereport(ERROR,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("relation %s is corrupt: block %s, offset %s, attribute %s: %s",
							DatumGetCString(DirectFunctionCall1(regclassout, values[0])),
							SPI_getvalue(report, desc, 1), SPI_getvalue(report, desc, 2),
							attnum ? attnum : "-", SPI_getvalue(report, desc, 4))));
		}
	}
	SPI_finish();
}

static void
analyze(Relation rel)
{
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "SPI_connect failed");
	if (SPI_execute(psprintf("ANALYZE %s", qualified_name(rel)), false, 0) != SPI_OK_UTILITY)
		elog(ERROR, "ANALYZE of \"%s\" failed", RelationGetRelationName(rel));
	SPI_finish();
}

PG_FUNCTION_INFO_V1(marl_attach_tarn_data);

Datum
marl_attach_tarn_data(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel;
	Relation	toast = NULL;
	bool		trusted;
	bool		toast_trusted = false;

	/* Checked before the lock, so that no other user can hold the table locked through us. */
	if (!pg_class_ownercheck(relid, GetUserId()))
		aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_TABLE, get_rel_name(relid));
	rel = table_open(relid, AccessExclusiveLock);
	check_target(rel);
	if (OidIsValid(rel->rd_rel->reltoastrelid))
		toast = table_open(rel->rd_rel->reltoastrelid, AccessExclusiveLock);

	rebuild_indexes(rel);
	if (takeover_verify)
		verify_with_amcheck(rel);

	trusted = takeover_trust_page_maps(rel);
	if (!trusted)
		takeover_mark_page_maps(rel);
	if (toast)
	{
		toast_trusted = takeover_trust_page_maps(toast);
		if (!toast_trusted)
			takeover_mark_page_maps(toast);
	}

	takeover_make_durable(rel, trusted);
	if (toast)
		takeover_make_durable(toast, toast_trusted);
	takeover_flush_wal();

	if (takeover_analyze)
		analyze(rel);

	if (toast)
		table_close(toast, NoLock);
	table_close(rel, NoLock);
	PG_RETURN_VOID();
}

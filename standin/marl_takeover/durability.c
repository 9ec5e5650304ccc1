/*
 * Making a directly written relation durable.
 *
 * Nothing in the WAL describes pages the loader wrote into the relation files: a streaming
 * standby or a server restored from a base backup and the archive replays only the table's
 * creation and sees it empty, and crash recovery cannot repair a torn page. The server is in the
 * same position after building an index or a table without going through shared buffers, and
 * does what is done here:
 *
 *   - with WAL for archives and standbys (wal_level replica or logical), a full-page image of
 *     every page of every fork (log_newpage_range, as index builds do);
 *   - with wal_level minimal, which serves crash recovery only, the relation's buffers are
 *     written out and each fork's files synced (as at the commit of a transaction that created
 *     a relation without WAL): once the call returns the pages are on disk, and recovery has
 *     nothing of this relation to replay over them.
 */
#include "postgres.h"

#include "access/xlog.h"
#include "access/xloginsert.h"
#include "catalog/pg_control.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "storage/smgr.h"
#include "utils/builtins.h"
#include "utils/rel.h"

#include "marl_takeover.h"

/*
 * log_newpage_range for a relation whose every page the loader wrote: the same records (a
 * full image of each page, XLR_MAX_BLOCK_ID pages to a record, the buffers dirtied so that the
 * next checkpoint writes and syncs them), but a page that reads as zeros, which
 * log_newpage_range passes over, is refused. The loader writes no such page; one that reads so
 * was lost between the loader's write and this read (a failed write-back the kernel dropped),
 * and the table must not be attached without it.
 */
static void
log_written_pages(Relation rel, ForkNumber fork, BlockNumber nblocks)
{
	BlockNumber block = 0;

	XLogEnsureRecordSpace(XLR_MAX_BLOCK_ID - 1, 0);
	while (block < nblocks)
	{
		Buffer		batch[XLR_MAX_BLOCK_ID];
		XLogRecPtr	recptr;
		int			count = 0;
		int			i;

		CHECK_FOR_INTERRUPTS();
		while (count < XLR_MAX_BLOCK_ID && block < nblocks)
		{
			Buffer		buffer = ReadBufferExtended(rel, fork, block, RBM_NORMAL, NULL);

			LockBuffer(buffer, BUFFER_LOCK_EXCLUSIVE);
			if (PageIsNew(BufferGetPage(buffer)))
				ereport(ERROR,
						(errcode(ERRCODE_DATA_CORRUPTED),
						 errmsg("relation %s lost a page the loader wrote: block %u reads as zeros",
								DatumGetCString(DirectFunctionCall1(regclassout,
																	ObjectIdGetDatum(RelationGetRelid(rel)))),
								block)));
			batch[count++] = buffer;
			block++;
		}

		XLogBeginInsert();
		START_CRIT_SECTION();
		for (i = 0; i < count; i++)
		{
			XLogRegisterBuffer(i, batch[i], REGBUF_FORCE_IMAGE | REGBUF_STANDARD);
			MarkBufferDirty(batch[i]);
		}
		recptr = XLogInsert(RM_XLOG_ID, XLOG_FPI);
		for (i = 0; i < count; i++)
		{
			PageSetLSN(BufferGetPage(batch[i]), recptr);
			UnlockReleaseBuffer(batch[i]);
		}
		END_CRIT_SECTION();
	}
}

void
takeover_make_durable(Relation rel, bool every_page_written)
{
	ForkNumber	fork;

	if (!XLogIsNeeded())
		FlushRelationBuffers(rel);

	for (fork = MAIN_FORKNUM; fork <= MAX_FORKNUM; fork++)
	{
		/* Only unlogged relations have an init fork, and those are refused before. */
		if (fork == INIT_FORKNUM || !smgrexists(RelationGetSmgr(rel), fork))
			continue;
		if (XLogIsNeeded())
		{
			/*
			 * Heap pages have the standard layout, whose hole between pd_lower and pd_upper
			 * the image may leave out. The visibility and free space maps keep their contents
			 * in exactly that hole (their pages are initialised empty), so theirs are logged
			 * whole.
			 */
			BlockNumber nblocks = smgrnblocks(RelationGetSmgr(rel), fork);

			if (fork == MAIN_FORKNUM && every_page_written)
				log_written_pages(rel, fork, nblocks);
			else
				log_newpage_range(rel, fork, 0, nblocks, fork == MAIN_FORKNUM);
		}
		else
			smgrimmedsync(RelationGetSmgr(rel), fork);
	}
}

void
takeover_flush_wal(void)
{
	/*
	 * The commit would flush the images only with synchronous_commit on and only if the
	 * transaction has an id; scree attaches the table right after this call and must not
	 * attach one whose pages could still be lost.
	 */
	if (XLogIsNeeded() && !XLogRecPtrIsInvalid(XactLastRecEnd))
		XLogFlush(XactLastRecEnd);
}

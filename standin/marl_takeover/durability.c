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
#include "storage/bufmgr.h"
#include "storage/smgr.h"
#include "utils/rel.h"

#include "marl_takeover.h"

void
takeover_make_durable(Relation rel)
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
			log_newpage_range(rel, fork, 0, smgrnblocks(RelationGetSmgr(rel), fork),
							  fork == MAIN_FORKNUM);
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

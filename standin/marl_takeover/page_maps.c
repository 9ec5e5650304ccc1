/*
 * The visibility map and free space map of a directly written relation.
 *
 * The loader writes every page with PD_ALL_VISIBLE and every tuple with xmin 1
 * (BootstrapTransactionId), HEAP_XMIN_COMMITTED and HEAP_XMAX_INVALID: visible to everyone and
 * never in need of freezing. The server learns that only from the visibility map, which the
 * loader does not write. Without it the first VACUUM reads every page, finds it all-visible and
 * all-frozen, and sets each bit with a WAL record of its own that carries (with checksums on)
 * a full image of the heap page: the whole table written to the WAL a second time. Index-only
 * scans and anti-wraparound vacuums want the bits as well.
 *
 * The free space map is filled for the same reason: a VACUUM that scans a page (it always scans
 * the last one, and runs of fewer than 32 skippable pages) records its free space and would
 * otherwise dirty, and WAL-log, the map's pages.
 *
 * The loader writes both maps itself, as forks of the relation next to its pages, and knows
 * them without reading anything: every page it writes is all-visible and all-frozen, and it
 * knows each page's free space. Such maps are trusted (takeover_trust_page_maps) once their
 * sizes fit the relation and their pages pass the checks every read makes (the checksum); the
 * heap pages are then not read here at all. A relation without a visibility map (written by a
 * loader that wrote none, or by the server) has both maps built here from its pages.
 */
#include "postgres.h"

#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/visibilitymap.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "storage/bufpage.h"
#include "storage/freespace.h"
#include "storage/fsm_internals.h"
#include "storage/smgr.h"
#include "utils/builtins.h"
#include "utils/rel.h"

#include "marl_takeover.h"

/*
 * Where a heap page's two bits sit in the visibility map: BITS_PER_HEAPBLOCK bits per heap page
 * (all-visible, then all-frozen) in the bytes after each map page's header. The server's own
 * visibilitymap_set cannot be used here: it writes a WAL record of its own unless it is given
 * the LSN of a record that already covers the heap page, and it accepts such an LSN only during
 * recovery (an assertion says so). The bits are therefore set on the pinned map page directly,
 * and set_map_bits reads each one back through visibilitymap_get_status, so a server whose map
 * is laid out differently fails the call instead of getting a wrong map.
 */
#define MAP_BYTES_PER_PAGE (BLCKSZ - MAXALIGN(SizeOfPageHeaderData))
#define HEAP_PAGES_PER_MAP_BYTE (BITS_PER_BYTE / BITS_PER_HEAPBLOCK)
#define HEAP_PAGES_PER_MAP_PAGE (MAP_BYTES_PER_PAGE * HEAP_PAGES_PER_MAP_BYTE)

static const uint8 all_bits = VISIBILITYMAP_ALL_VISIBLE | VISIBILITYMAP_ALL_FROZEN;

/*
 * True when every tuple on the page is visible to every transaction and never needs freezing:
 * what the visibility map's two bits promise. A page without PD_ALL_VISIBLE, a dead or
 * redirected line pointer, a tuple with a normal xmin or any xmax (a table filled by INSERT,
 * say) keeps its bits clear, so VACUUM treats it as it would any other page.
 */
static bool
page_is_frozen_for_good(Page page)
{
	OffsetNumber maxoff;
	OffsetNumber offnum;

	if (PageIsNew(page) || !PageIsAllVisible(page))
		return false;

	maxoff = PageGetMaxOffsetNumber(page);
	for (offnum = FirstOffsetNumber; offnum <= maxoff; offnum = OffsetNumberNext(offnum))
	{
		ItemId		itemid = PageGetItemId(page, offnum);
		HeapTupleHeader tuple;

		if (!ItemIdIsUsed(itemid))
			continue;
		if (!ItemIdIsNormal(itemid))
			return false;
		tuple = (HeapTupleHeader) PageGetItem(page, itemid);

		/*
		 * The hint bits must already be there: a reader that has to set one dirties the page,
		 * which is what the map is meant to spare.
		 */
		if (!HeapTupleHeaderXminCommitted(tuple) || !(tuple->t_infomask & HEAP_XMAX_INVALID))
			return false;
		if (heap_tuple_needs_eventual_freeze(tuple))
			return false;
	}
	return true;
}

static void
set_map_bits(Relation rel, BlockNumber heap_block, Buffer *map_buffer)
{
	uint32		map_byte = (heap_block % HEAP_PAGES_PER_MAP_PAGE) / HEAP_PAGES_PER_MAP_BYTE;
	int			shift = (heap_block % HEAP_PAGES_PER_MAP_BYTE) * BITS_PER_HEAPBLOCK;
	uint8		bits = all_bits << shift;
	uint8	   *map;

	/* Pins (and, past the map's end, extends and initialises) the map page. */
	visibilitymap_pin(rel, heap_block, map_buffer);
	if (BufferGetBlockNumber(*map_buffer) != heap_block / HEAP_PAGES_PER_MAP_PAGE)
		elog(ERROR, "visibility map of \"%s\": heap block %u is not on map block %u",
			 RelationGetRelationName(rel), heap_block, BufferGetBlockNumber(*map_buffer));

	LockBuffer(*map_buffer, BUFFER_LOCK_EXCLUSIVE);
	map = (uint8 *) PageGetContents(BufferGetPage(*map_buffer));
	if ((map[map_byte] & bits) != bits)
	{
		map[map_byte] |= bits;
		/* No WAL record here: takeover_make_durable logs or syncs the whole map afterwards. */
		MarkBufferDirty(*map_buffer);
	}
	LockBuffer(*map_buffer, BUFFER_LOCK_UNLOCK);

	if ((visibilitymap_get_status(rel, heap_block, map_buffer) & all_bits) != all_bits)
		elog(ERROR, "visibility map of \"%s\": the bits set for heap block %u do not read back",
			 RelationGetRelationName(rel), heap_block);
}

void
takeover_mark_page_maps(Relation rel)
{
	BlockNumber nblocks = RelationGetNumberOfBlocks(rel);
	BufferAccessStrategy strategy = GetAccessStrategy(BAS_BULKREAD);
	Buffer		map_buffer = InvalidBuffer;
	BlockNumber block;

	for (block = 0; block < nblocks; block++)
	{
		Buffer		buffer;
		Page		page;
		bool		frozen;
		Size		free_space;

		CHECK_FOR_INTERRUPTS();
		/* A bulk-read ring: a large load does not push everything else out of shared buffers. */
		buffer = ReadBufferExtended(rel, MAIN_FORKNUM, block, RBM_NORMAL, strategy);
		LockBuffer(buffer, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buffer);
		frozen = page_is_frozen_for_good(page);
		/* What VACUUM records for the page, an empty page counting as wholly free as it does. */
		free_space = PageIsNew(page) ? BLCKSZ - SizeOfPageHeaderData : PageGetHeapFreeSpace(page);
		UnlockReleaseBuffer(buffer);

		/* The map page is pinned with no heap page locked, as visibilitymap_pin asks. */
		if (frozen)
			set_map_bits(rel, block, &map_buffer);
		RecordPageWithFreeSpace(rel, block, free_space);
	}
	if (BufferIsValid(map_buffer))
		ReleaseBuffer(map_buffer);
	FreeAccessStrategy(strategy);

	/* The upper levels of the free space map, as VACUUM leaves them. */
	FreeSpaceMapVacuum(rel);
}

/*
 * Blocks of the free space map of a relation of nblocks heap pages, as the server extends it:
 * up to the bottom page of the last heap page, in the map's depth-first order (the root, then
 * each middle page followed by the bottom pages below it; three levels for 8 kB pages).
 */
static BlockNumber
fsm_blocks_needed(BlockNumber nblocks)
{
	BlockNumber bottom;

	StaticAssertStmt(BLCKSZ == 8192, "three levels of free space map pages");
	if (nblocks == 0)
		return 0;
	bottom = (nblocks - 1) / SlotsPerFSMPage;
	return 1 + (bottom / SlotsPerFSMPage + 1) + bottom + 1;
}

static void
check_map_fork(Relation rel, ForkNumber fork, const char *what, BlockNumber nblocks, BlockNumber needed)
{
	SMgrRelation smgr = RelationGetSmgr(rel);
	BlockNumber found = smgrexists(smgr, fork) ? smgrnblocks(smgr, fork) : 0;
	BlockNumber block;

	if (found != needed)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("the %s of relation %s does not fit its pages: it has %u blocks where %u heap pages need %u",
						what, DatumGetCString(DirectFunctionCall1(regclassout, ObjectIdGetDatum(RelationGetRelid(rel)))),
						found, nblocks, needed)));

	/*
	 * Each map page read once: the read verifies its checksum and header, and a page that fails
	 * ends the call here (XX001) before anything of the relation reaches the WAL. A few dozen
	 * pages map a gigabyte.
	 */
	for (block = 0; block < needed; block++)
	{
		CHECK_FOR_INTERRUPTS();
		ReleaseBuffer(ReadBufferExtended(rel, fork, block, RBM_NORMAL, NULL));
	}
}

bool
takeover_trust_page_maps(Relation rel)
{
	BlockNumber nblocks;

	if (!smgrexists(RelationGetSmgr(rel), VISIBILITYMAP_FORKNUM))
		return false;
	nblocks = RelationGetNumberOfBlocks(rel);
	check_map_fork(rel, VISIBILITYMAP_FORKNUM, "visibility map", nblocks,
				   nblocks == 0 ? 0 : (nblocks - 1) / HEAP_PAGES_PER_MAP_PAGE + 1);
	check_map_fork(rel, FSM_FORKNUM, "free space map", nblocks, fsm_blocks_needed(nblocks));
	return true;
}

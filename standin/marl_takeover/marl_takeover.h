/*
 * The steps of the takeover that work on one relation's files, shared by marl_takeover.c (which
 * orders them) and the files that implement them.
 */
#ifndef MARL_TAKEOVER_H
#define MARL_TAKEOVER_H

#include "utils/relcache.h"

/*
 * page_maps.c: marks every page whose tuples are all frozen for good in the visibility map and
 * records every page's free space in the free space map. Reads every page of the main fork,
 * so a page that fails its checksum ends the call here.
 */
extern void takeover_mark_page_maps(Relation rel);

/*
 * page_maps.c: false when rel has no visibility map (takeover_mark_page_maps builds both maps
 * then). Otherwise checks the maps the loader wrote, without reading a heap page: each fork's
 * size must be what rel's page count needs, and each map page must pass the checks of a read
 * (its checksum); either refusal is an ERROR with SQLSTATE XX001. True once both passed.
 */
extern bool takeover_trust_page_maps(Relation rel);

/*
 * durability.c: makes every fork of rel durable the way the server does for a relation it
 * built itself: full-page images in the WAL when WAL is archived or streamed, otherwise its
 * buffers flushed and its files synced. With every_page_written (the loader's maps were
 * trusted), a heap page that reads as zeros is refused (XX001) instead of being passed over:
 * the loader wrote every page, so such a page is one the disk or the kernel lost.
 */
extern void takeover_make_durable(Relation rel, bool every_page_written);

/* Waits until the WAL written by takeover_make_durable is on disk (a no-op without any). */
extern void takeover_flush_wal(void);

#endif							/* MARL_TAKEOVER_H */

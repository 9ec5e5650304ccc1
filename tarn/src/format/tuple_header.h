// Raw heap tuple header constants, named as in PostgreSQL's access/htup_details.h (release 15)
// so that the layout can be compared with the server's headers by eye.
//
// HeapTupleHeaderData as this library writes it, 23 bytes plus the null bitmap, little-endian:
//
//   offset  width  field                      value written
//        0      4  t_xmin                     1 (see kXmin)
//        4      4  t_xmax                     0 (InvalidTransactionId)
//        8      4  t_cid                      1
//       12      4  t_ctid.ip_blkid            block number, high then low 16 bits (0 when built)
//       16      2  t_ctid.ip_posid            line pointer number from 1 (0 when built)
//       18      2  t_infomask2                attribute count (HEAP_NATTS_MASK bits only)
//       20      2  t_infomask                 HEAP_XMIN_COMMITTED | HEAP_XMAX_INVALID
//                                             [| HEAP_HASVARWIDTH] [| HEAP_HASNULL]
//                                             [| HEAP_HASEXTERNAL: holds TOAST pointers]
//       22      1  t_hoff                     header length, a multiple of 8
//       23      -  t_bits                     null bitmap, when HEAP_HASNULL
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::heap {

// Transaction 1 is BootstrapTransactionId: a "normal" committed id older than every snapshot,
// so with HEAP_XMIN_COMMITTED set the server treats the tuple as visible without looking up
// the commit log.
inline constexpr uint32_t kXmin = 1;
inline constexpr uint32_t kXmax = 0;  // InvalidTransactionId: never deleted
inline constexpr uint32_t kCid = 1;

// Byte offsets inside HeapTupleHeaderData.
inline constexpr size_t kTXminOffset = 0;
inline constexpr size_t kTXmaxOffset = 4;
inline constexpr size_t kTCidOffset = 8;
inline constexpr size_t kTCtidBlockHiOffset = 12;
inline constexpr size_t kTCtidBlockLoOffset = 14;
inline constexpr size_t kTCtidPosidOffset = 16;
inline constexpr size_t kTInfomask2Offset = 18;
inline constexpr size_t kTInfomaskOffset = 20;
inline constexpr size_t kTHoffOffset = 22;
inline constexpr size_t kTBitsOffset = 23;

inline constexpr size_t SizeofHeapTupleHeader = 23;  // offsetof(HeapTupleHeaderData, t_bits)

// t_infomask bits.
inline constexpr uint16_t HEAP_HASNULL = 0x0001;         // has null attribute(s)
inline constexpr uint16_t HEAP_HASVARWIDTH = 0x0002;     // has variable-width attribute(s)
inline constexpr uint16_t HEAP_HASEXTERNAL = 0x0004;     // has external stored attribute(s)
inline constexpr uint16_t HEAP_XMIN_COMMITTED = 0x0100;  // t_xmin committed
inline constexpr uint16_t HEAP_XMAX_INVALID = 0x0800;    // t_xmax invalid/aborted

// t_infomask2: the low 11 bits hold the number of attributes.
inline constexpr uint16_t HEAP_NATTS_MASK = 0x07FF;
inline constexpr uint16_t MaxHeapAttributeNumber = 1600;

// ItemIdData (storage/itemid.h): lp_off:15, lp_flags:2, lp_len:15.
inline constexpr uint32_t LP_NORMAL = 1;
inline constexpr uint32_t kLpFlagsShift = 15;
inline constexpr uint32_t kLpLenShift = 17;
inline constexpr uint32_t kLpOffMask = 0x7FFF;

// Page header (storage/bufpage.h).
inline constexpr uint16_t PD_ALL_VISIBLE = 0x0004;
inline constexpr uint16_t PG_PAGE_LAYOUT_VERSION = 4;
inline constexpr uint16_t kPageSizeVersion = 8192 | PG_PAGE_LAYOUT_VERSION;  // 0x2004

}  // namespace tarn::heap

/*
 * Copies the description and gives each column the lob map marks the oid type; columns past the
 * map's end keep theirs.
 */
#include "tarn/columns.h"

namespace tarn {

TupleDescription TupleDescription::convert_to_lob_support(const LobMap& map) const {
  TupleDescription converted = *this;
  for (size_t i = 0; i < converted.columns.size() && i < map.size(); ++i) {
    if (map[i]) converted.columns[i].pg_type = PgType::simple(PgType::Kind::kOid);
  }
  return converted;
}

}  // namespace tarn

// A session that holds a lock on the archive that ATTACH PARTITION waits for (and reads do
// not), until it is destroyed: a file scree loads meanwhile stays loaded but unattached, for
// as long as a test needs to act in the middle of a load.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace scree_testing {

class AttachBlocker {
 public:
  explicit AttachBlocker(const std::string& conninfo) : connection_(PQconnectdb(conninfo.c_str())) {
    EXPECT_EQ(PQstatus(connection_), CONNECTION_OK) << PQerrorMessage(connection_);
    for (const char* sql : {"BEGIN", "LOCK TABLE metric_archive IN SHARE UPDATE EXCLUSIVE MODE"}) {
      PGresult* result = PQexec(connection_, sql);
      EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(connection_);
      PQclear(result);
    }
  }
  ~AttachBlocker() { PQfinish(connection_); }
  AttachBlocker(const AttachBlocker&) = delete;
  AttachBlocker& operator=(const AttachBlocker&) = delete;

 private:
  PGconn* connection_;
};

}  // namespace scree_testing

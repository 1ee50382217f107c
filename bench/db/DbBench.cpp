// DBSELECT as a script runs it: connect, run the query, join the fields
// with ";" and the rows with "\n", print the text. bench/run-db.sh times it
// beside the databases' own shells (sqlite3, psql -At) printing the same.
//
//   tarvio_db_bench SERVER APPLICATION USER SQL
#include <cstdio>
#include <exception>

#include "services/DbStatements.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SERVER APPLICATION USER SQL\n", argv[0]);
    return 2;
  }
  try {
    tarvio::services::TDbSession db;
    db.Connect({argv[1], argv[2], argv[3], "", "."});
    const std::string text = db.Select(argv[4], ";", "\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

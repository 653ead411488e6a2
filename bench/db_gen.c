// Generates the database benchmark's workload: 100 app databases of 1 to 100 MiB under
// OUT/data/data/<package>/databases/, shaped like a phone's. Deterministic: the same version of
// this file always writes the same rows.
//
//   15 "purged":  old messages deleted in one sweep; the freed pages sit on the freelist past
//                 the full-vacuum trigger (10 to 35 % of the file, at least 1.25 MiB).
//   15 "sparse":  8 to 32 MiB, six messages in ten deleted here and there; leaves less than half
//                 used, no freelist to speak of.
//   70 "quiet":   written in order and hardly ever deleted from; half have a few free pages,
//                 far below every trigger.
// Sizes are skewed to the small end (most app databases are small); purged and quiet ones share
// one spread over 1..100 MiB, the sparse ones spread over the mid-size window. Some use WAL.
//
// Usage: db_gen OUT   (prints one line per database: kind, size in bytes, path)
#include <math.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define MIB (1024.0 * 1024.0)

static uint64_t rng = 0x9e3779b97f4a7c15ull;
static uint64_t next_rand(void) {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}
static int between(int lo, int hi) { return lo + (int)(next_rand() % (uint64_t)(hi - lo + 1)); }

static void die(sqlite3* db, const char* what) {
  fprintf(stderr, "db_gen: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  exit(1);
}

static void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) die(db, sql);
}

static void mkdirs(char* path) {
  for (char* p = path + 1; *p; ++p)
    if (*p == '/') {
      *p = 0;
      mkdir(path, 0755);
      *p = '/';
    }
  mkdir(path, 0755);
}

static int64_t page_bytes(sqlite3* db) {
  sqlite3_stmt* s;
  int64_t v = 0;
  if (sqlite3_prepare_v2(db, "SELECT page_count*page_size FROM pragma_page_count(), pragma_page_size()",
                         -1, &s, NULL) != SQLITE_OK)
    die(db, "page count");
  if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

static void random_bytes(unsigned char* p, int len) {
  for (int i = 0; i < len; i += 8) {
    uint64_t r = next_rand();
    memcpy(p + i, &r, 8);
  }
}

// Messages in order of arrival (id, conversation and time all grow) with small bodies, and for
// one in 40 an attachment thumbnail in a table of its own; until the file holds `bytes`.
static int64_t fill(sqlite3* db, int64_t bytes) {
  static unsigned char body[8192];
  sqlite3_stmt *msg, *att;
  if (sqlite3_prepare_v2(db, "INSERT INTO message(id, thread, ts, body) VALUES(?,?,?,?)", -1, &msg,
                         NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO attachment(message_id, thumb) VALUES(?,?)", -1, &att,
                         NULL) != SQLITE_OK)
    die(db, "prepare");
  exec(db, "BEGIN");
  int64_t id = 0;
  for (;;) {
    for (int k = 0; k < 2000; ++k) {
      ++id;
      int len = between(40, 420);
      random_bytes(body, len);
      sqlite3_bind_int64(msg, 1, id);
      sqlite3_bind_int64(msg, 2, id / 50);
      sqlite3_bind_int64(msg, 3, 1600000000000ll + id * 1000);
      sqlite3_bind_blob(msg, 4, body, len, SQLITE_STATIC);
      if (sqlite3_step(msg) != SQLITE_DONE) die(db, "insert");
      sqlite3_reset(msg);
      if (id % 40 == 0) {
        len = between(2048, 4000);
        random_bytes(body, len);
        sqlite3_bind_int64(att, 1, id);
        sqlite3_bind_blob(att, 2, body, len, SQLITE_STATIC);
        if (sqlite3_step(att) != SQLITE_DONE) die(db, "insert");
        sqlite3_reset(att);
      }
    }
    if (page_bytes(db) >= bytes) break;
  }
  exec(db, "COMMIT");
  sqlite3_finalize(msg);
  sqlite3_finalize(att);
  return id;
}

static void delete_messages(sqlite3* db, const char* where) {
  char sql[512];
  exec(db, "BEGIN");
  snprintf(sql, sizeof sql,
           "DELETE FROM attachment WHERE message_id IN (SELECT id FROM message WHERE %s)", where);
  exec(db, sql);
  snprintf(sql, sizeof sql, "DELETE FROM message WHERE %s", where);
  exec(db, sql);
  exec(db, "COMMIT");
}

static void make(const char* out, int n, const char* kind, double mib, int wal) {
  char path[4096];
  snprintf(path, sizeof path, "%s/data/data/com.bench.app%02d/databases", out, n);
  mkdirs(path);
  strncat(path, "/app.db", sizeof path - strlen(path) - 1);
  remove(path);
  sqlite3* db;
  if (sqlite3_open(path, &db) != SQLITE_OK) die(db, path);
  exec(db, "PRAGMA page_size=4096; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536;");
  exec(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=MEMORY");
  exec(db,
       "CREATE TABLE message(id INTEGER PRIMARY KEY, thread INTEGER, ts INTEGER, body BLOB);"
       "CREATE INDEX message_thread ON message(thread, ts);"
       "CREATE TABLE attachment(id INTEGER PRIMARY KEY, message_id INTEGER, thumb BLOB);"
       "CREATE TABLE contact(id INTEGER PRIMARY KEY, name TEXT);"
       /* Android's database helper makes this in every app database. */
       "CREATE TABLE android_metadata (locale TEXT);"
       "INSERT INTO android_metadata VALUES('en_US');"
       "INSERT INTO contact(name) VALUES('a'),('b'),('c');");
  const int64_t target = (int64_t)(mib * MIB);
  char sql[256];
  if (strcmp(kind, "purged") == 0) {
    double share = between(10, 35) / 100.0;
    if (share * mib < 1.25) share = 1.25 / mib;
    int64_t rows = fill(db, target);
    snprintf(sql, sizeof sql, "id <= %lld", (long long)(rows * share));
    delete_messages(db, sql);
  } else if (strcmp(kind, "sparse") == 0) {
    fill(db, target);
    delete_messages(db, "id % 10 < 6");
  } else {
    int64_t rows = fill(db, target);
    if (n % 2) {
      // A few old messages gone: some pages free, well below every trigger.
      snprintf(sql, sizeof sql, "id <= %lld", (long long)(rows / 200 < 400 ? rows / 200 : 400));
      delete_messages(db, sql);
    }
  }
  if (wal) exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  struct stat st;
  stat(path, &st);
  printf("%s %lld %s\n", kind, (long long)st.st_size, path);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: db_gen OUT\n");
    return 2;
  }
  // Database k of a kind gets the k-th size of its spread; kinds are interleaved so that no
  // kind owns the large end.
  int purged = 0, sparse = 0, quiet = 0;
  for (int n = 0; n < 100; ++n) {
    const char* kind;
    double mib;
    if (n % 20 == 3 || n % 20 == 10 || n % 20 == 16) {
      kind = "purged";
      double u = (purged++ + 0.5) / 15.0;
      mib = 2.0 + 98.0 * pow(u, 5.0);
    } else if (n % 20 == 6 || n % 20 == 13 || n % 20 == 19) {
      kind = "sparse";
      double u = (sparse++ + 0.5) / 15.0;
      mib = 8.5 * pow(31.0 / 8.5, u);
    } else {
      kind = "quiet";
      double u = (quiet++ + 0.5) / 70.0;
      mib = 1.0 + 99.0 * pow(u, 5.0);
    }
    make(argv[1], n, kind, mib, n % 5 == 4);
  }
  return 0;
}

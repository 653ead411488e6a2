/*
 * Checks how file names are sorted into kinds, how contents are fingerprinted, and how a scan
 * turns a request into a report. The scan has two steps: scan_media walks the tree and fills
 * records, then media_result opens the files again to group duplicates and writes the lines. One
 * test changes the tree between the two steps to see that stale records drop out. The last test
 * goes through the request file, which the scan overwrites with its answer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "storage/clean_fixture.h"
#include "storage/media_kinds.h"
#include "storage/media_scan.h"

namespace tidyd {
namespace {

using test::CleanRoot;

// Fills n bytes with a cycle of 251 values, starting 3, 10, 17 for seed 0; the seed adds to each
// value before the remainder. As 251 does not divide 4096, neighbouring blocks differ, so a
// fingerprint that read the wrong offset or swapped blocks would show.
std::string pattern_bytes(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3 + seed) % 251);
  return s;
}

// The suffix counts without regard to case and needs its dot: "a.APK" is a package while a file
// called just "apk" has no kind. The last two checks fix the limit of a short stem at 31
// characters, the suffix not counted.
TEST(MediaKinds, SuffixesDecideTheKindFirstMatchFirst) {
  struct Case {
    const char* name;
    MediaKind kind;
  } cases[] = {
      {"a.APK", MediaKind::Package}, {"a.apk.1", MediaKind::Package}, {"a.xapk", MediaKind::Package},
      {"a.tar.gz", MediaKind::Archive}, {"a.7z", MediaKind::Archive}, {"a.zip", MediaKind::Archive},
      {"a.mp3", MediaKind::Audio}, {"run.sh", MediaKind::Script}, {"a.md", MediaKind::Document},
      {"a.Jpeg", MediaKind::Image}, {"a.heic", MediaKind::Image}, {"a.ts", MediaKind::Video},
      {"a.mkv", MediaKind::Video}, {"a.txt", MediaKind::None}, {"apk", MediaKind::None},
  };
  for (const Case& c : cases) EXPECT_EQ(media_kind(c.name), c.kind) << c.name;
  EXPECT_EQ(media_kind_letter(MediaKind::Image), 'I');
  EXPECT_EQ(media_kind_letter(MediaKind::Video), 'V');
  EXPECT_EQ(media_kind_letter(MediaKind::Package), 'F');
  EXPECT_TRUE(short_stem(std::string(31, 'a') + ".zip"));
  EXPECT_FALSE(short_stem(std::string(32, 'a') + ".zip"));
}

// Each call overwrites the same file, and the size passed on is the true one; the case of a size
// that is too large is built by hand in the test below.
uint64_t fingerprint_of_text(const std::string& dir, const std::string& body) {
  test::write_file(dir + "/f", body);
  Fd fd(open((dir + "/f").c_str(), O_RDONLY | O_CLOEXEC));
  return media_fingerprint(fd.get(), body.size());
}

// Reference values computed apart from this code, so that block order, offsets and byte order
// are held to the definition.
TEST(MediaKinds, FingerprintSamplesThreeBlocks) {
  test::TempDir tmp;
  EXPECT_EQ(fingerprint_of_text(tmp.path(), pattern_bytes(20000)), 0x960b1acf39c461c6ull);
  EXPECT_EQ(fingerprint_of_text(tmp.path(), pattern_bytes(4096)), 0xcff0ebd9daaac1daull);
  EXPECT_EQ(fingerprint_of_text(tmp.path(), pattern_bytes(4095)), 0u);  // no whole block
  // A file shorter than it claims gives no fingerprint.
  test::write_file(tmp / "short", pattern_bytes(10000));
  Fd fd(open((tmp / "short").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(media_fingerprint(fd.get(), 20000), 0u);
}

// Tabs, blanks and commas all separate words, unknown words are passed over, and the KINDS line
// need not come first. A text with only a status line asks for nothing, so an earlier answer left
// in the file is not taken for a request.
TEST(MediaScan, RequestWords) {
  EXPECT_EQ(parse_media_request("STATUS\tdone\n"), 0u);
  EXPECT_EQ(parse_media_request("KINDS\tDUP\tSIM\tAPK ANDAUD\r\n"), kWantDup | kWantApk | kWantAndAud);
  EXPECT_EQ(parse_media_request("x\nKINDS\tZIP,DOC,SH,AUD,ANDAPK,ANDZIP,BOGUS\n"),
            kWantZip | kWantDoc | kWantSh | kWantAud | kWantAndApk | kWantAndZip);
}

// The base is built before the root member, so host() can already be used in its initialiser.
// Reports show paths under "/S" in place of the host directory, which keeps the expected lines the
// same on every run.
struct MediaTree : CleanRoot {
  std::string root = host("/data/media/0");
  void put(const std::string& rel, const std::string& body) {
    test::make_dirs(std::filesystem::path(root + "/" + rel).parent_path());
    test::write_file(root + "/" + rel, body);
  }
  std::string report(unsigned want) {
    std::vector<MediaRecord> records;
    EXPECT_TRUE(scan_media(root, want, records));
    return media_result(records, want, root, "/S");
  }
};

// Lines of the report without the modification time (which the file system sets).
std::vector<std::string> lines_without_time(const std::string& text) {
  // A record has six fields and so five tabs; the fourth field is the time. Erasing from the third
  // tab up to the fourth turns "DUP, 1, V, time, 1048576, path" into "DUP, 1, V, 1048576, path".
  // The status line has one tab and passes unchanged. The text must end in a newline.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (std::count(line.begin(), line.end(), '\t') == 5) {
      size_t t3 = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
      line.erase(t3, line.find('\t', t3 + 1) - t3);
    }
    out.push_back(line);
  }
  return out;
}

// Names of one file alone make no group, but once a real copy exists every hard link name is
// listed with it.
TEST(MediaScan, DuplicatesAreCopiesNotHardLinks) {
  MediaTree t;
  std::string small = pattern_bytes(20480);
  t.put("DCIM/a.jpg", small);
  t.put("Backup/a copy.jpg", small);                          // a copy: a duplicate
  ASSERT_EQ(link((t.root + "/DCIM/a.jpg").c_str(), (t.root + "/DCIM/a-link.jpg").c_str()), 0);
  t.put("Solo/one.mp4", pattern_bytes(30000));                // alone with its hard link
  ASSERT_EQ(link((t.root + "/Solo/one.mp4").c_str(), (t.root + "/Solo/two.mp4").c_str()), 0);
  std::string big = pattern_bytes(1 << 20, 1), big2 = big;
  // The pair is still reported, since equal size and equal samples are enough; the bytes between
  // the samples are not compared.
  big2[300000] ^= 1;                                          // outside the sampled blocks
  t.put("Movies/big.mkv", big);
  t.put("Movies/big2.mkv", big2);
  // Same size as the DCIM files, so only the contents can keep them apart: the first bytes are 3
  // there, 5 here and 4 in first2.
  std::string first = pattern_bytes(20480, 2), first2 = first;
  first2[0] ^= 1;                                             // inside the first block
  t.put("x/first.bin", first);
  t.put("x/first2.bin", first2);
  t.put("x/empty1", "");
  t.put("x/empty2", "");
  // One byte short of three blocks of 4096, so the two stay out of the report although they are
  // identical.
  t.put("x/under1.bin", pattern_bytes(12287));
  t.put("x/under2.bin", pattern_bytes(12287));
  EXPECT_EQ(lines_without_time(t.report(kWantDup)),
            (std::vector<std::string>{
                "STATUS\tdone",
                "DUP\t1\tV\t1048576\t/S/Movies/big.mkv",
                "DUP\t1\tV\t1048576\t/S/Movies/big2.mkv",
                "DUP\t2\tI\t20480\t/S/Backup/a copy.jpg",
                "DUP\t2\tI\t20480\t/S/DCIM/a-link.jpg",
                "DUP\t2\tI\t20480\t/S/DCIM/a.jpg",
            }));
}

// The files left out matter as much as those listed: the 40-character archive stem is too long,
// the empty package has no content, and Music/song.mp3 lies outside Android while only kWantAndAud
// is asked for. That section still prints as AUD.
TEST(MediaScan, SectionsListWhatTheyAskFor) {
  MediaTree t;
  t.put("Download/app.apk", "p");
  t.put("Android/obb/game.xapk", "pp");
  t.put("Download/" + std::string(40, 'z') + ".zip", "z");
  t.put("Download/short.zip", "zz");
  t.put("Music/song.mp3", "m");
  t.put("Android/media/ring.m4a", "r");
  t.put("Documents/a.pdf", "d");
  t.put("bin/run.sh", "s");
  t.put("Download/empty.apk", "");
  EXPECT_EQ(lines_without_time(t.report(kWantApk | kWantZip | kWantDoc | kWantSh | kWantAndAud)),
            (std::vector<std::string>{
                "STATUS\tdone",
                "APK\t0\tF\t2\t/S/Android/obb/game.xapk",
                "APK\t0\tF\t1\t/S/Download/app.apk",
                "ZIP\t0\tF\t2\t/S/Download/short.zip",
                "DOC\t0\tF\t1\t/S/Documents/a.pdf",
                "AUD\t0\tF\t1\t/S/Android/media/ring.m4a",
                "SH\t0\tF\t1\t/S/bin/run.sh",
            }));
  EXPECT_EQ(t.report(0), "STATUS\tdone\n");
}

// Links are not followed (a loop through them cannot hold the scan) and what cannot be read or
// changed after the walk joins no group.
TEST(MediaScan, LoopsFifosAndChangedFilesAreLeftOut) {
  MediaTree t;
  std::string body = pattern_bytes(16384);
  t.put("a/one.jpg", body);
  t.put("a/two.jpg", body);
  t.put("a/three.jpg", body);
  ASSERT_EQ(symlink("..", (t.root + "/a/loop").c_str()), 0);
  ASSERT_EQ(symlink(".", (t.root + "/a/self.jpg").c_str()), 0);
  ASSERT_EQ(mkfifo((t.root + "/a/pipe.jpg").c_str(), 0644), 0);
  t.put("b/one.jpg", body);
  t.put("b/two.jpg", body);
  t.put(std::string(paths::kSharedRecycleDir) + "/x/one.jpg", body);  // the recycle bin's own
  // Walk and report are called apart, not through report(), so that the tree can change in
  // between. The five records are three files in a and two in b; the links, the pipe and the
  // recycle bin add none.
  std::vector<MediaRecord> records;
  ASSERT_TRUE(scan_media(t.root, kWantDup, records));
  EXPECT_EQ(records.size(), 5u);
  test::write_file(t.root + "/a/three.jpg", body + "more");  // grown since the walk
  // A folder swapped for a link since the walk: its files are not read through the link.
  ASSERT_EQ(rename((t.root + "/b").c_str(), (t.root + "/b.real").c_str()), 0);
  // The old paths still lead to the same bytes through the link, so neither size nor content would
  // give the swap away; the files drop out only because the folder link is not followed.
  ASSERT_EQ(symlink("b.real", (t.root + "/b").c_str()), 0);
  auto lines = lines_without_time(media_result(records, kWantDup, t.root, "/S"));
  EXPECT_EQ(lines, (std::vector<std::string>{"STATUS\tdone", "DUP\t1\tI\t16384\t/S/a/one.jpg",
                                             "DUP\t1\tI\t16384\t/S/a/two.jpg"}));
}

TEST(MediaScan, TheFileHoldsTheStatusOrTheWholeResult) {
  CleanRoot root;
  std::string file = root.host(std::string(paths::kMediaScanFile));
  test::write_file(file, "KINDS\tAPK\n");
  root.lay_out({"~/Download/x.apk"});
  EXPECT_EQ(run_media_scan(), 0);
  std::string text = test::read_file(file);
  EXPECT_EQ(text.substr(0, 12), "STATUS\tdone\n");
  EXPECT_NE(text.find("\t/storage/emulated/0/Download/x.apk\n"), std::string::npos);
  // With the storage root gone the walk fails, and the answer of the first run must be replaced
  // whole, leaving no old lines after the failed status.
  test::sh("rm -rf '" + root.host("/data/media/0") + "'");
  EXPECT_EQ(run_media_scan(), -1);
  EXPECT_EQ(test::read_file(file), "STATUS\tfail\n");
}

}  // namespace
}  // namespace tidyd

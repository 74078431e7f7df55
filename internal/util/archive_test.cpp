/*
 * Tests DetectFileType, Untar and CalcFileSha256 on archives written during the test. MakeTar
 * builds a pax-restricted tar from a list of Entry values, optionally compressed with gzip or
 * bzip2. Each ArchiveTest gets a fresh temporary directory, removed afterwards, with an "out" path
 * below it as the extraction target. The cases cover plain and selective extraction, names joined
 * under the target, entries that climb out, links skipped whatever their target, truncated and
 * invalid archives, and the SHA-256 of a known input.
 */
#include "internal/util/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/util/file/file.h"

namespace halyx::util {
namespace {

namespace fs = std::filesystem;

// One archive entry. The field order lets tests give name, kind, content, link, hardlink and perm
// positionally, leaving the rest at their defaults.
struct Entry {
  std::string name;
  mode_t kind = AE_IFREG;
  std::string content;   // regular files
  std::string link;      // symlink target
  std::string hardlink;  // hard link target
  mode_t perm = 0644;
};

enum class Filter { kNone, kGzip, kBzip2 };

// Writes a tar archive with libarchive, as a packager would.
void MakeTar(const std::string& path, Filter filter, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (filter == Filter::kGzip) archive_write_add_filter_gzip(a);
  if (filter == Filter::kBzip2) archive_write_add_filter_bzip2(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.kind);
    archive_entry_set_perm(en, e.perm);
    if (!e.link.empty()) archive_entry_set_symlink(en, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(en, e.hardlink.c_str());
    // Links and hard links carry no data, so their size is zero. A regular file's size must match
    // the bytes written below.
    archive_entry_set_size(en, e.kind == AE_IFREG && e.hardlink.empty()
                                   ? static_cast<la_int64_t>(e.content.size())
                                   : 0);
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    // An empty regular file writes no data.
    if (e.kind == AE_IFREG && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

class ArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, so no test sees another's output.
    auto dir = file::TempDir();
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    out_ = dir_ + "/out";
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const std::string& p) { return file::ReadContent(p).value_or("<none>"); }

  std::string dir_, out_;
};

TEST_F(ArchiveTest, DetectFileType) {
  // The same single entry under three filters. The plain archive is told by its tar marker, the
  // others by their compression.
  MakeTar(dir_ + "/p.tar", Filter::kNone, {{"a", AE_IFREG, "x"}});
  MakeTar(dir_ + "/p.tar.gz", Filter::kGzip, {{"a", AE_IFREG, "x"}});
  MakeTar(dir_ + "/p.tar.bz2", Filter::kBzip2, {{"a", AE_IFREG, "x"}});
  std::ofstream(dir_ + "/t.txt") << "hello world\n";
  // An empty file matches no signature and so reads as text.
  std::ofstream(dir_ + "/empty");
  // Only the leading bytes matter; the dots after the signature are filler.
  std::ofstream(dir_ + "/png", std::ios::binary) << "\x89PNG\r\n\x1a\n....";
  struct {
    const char* name;
    const char* want;
  } rows[] = {{"p.tar", "tar"},  {"p.tar.gz", "gz"}, {"p.tar.bz2", "bz2"},
              {"t.txt", "text"}, {"empty", "text"},  {"png", "png"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = DetectFileType(dir_ + "/" + r.name);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, r.want);
  }
  // A missing file is an error, not "text".
  EXPECT_FALSE(DetectFileType(dir_ + "/none").ok());
}

TEST_F(ArchiveTest, ExtractsEveryFilterWhole) {
  // The "./" prefix is stripped, and the symbolic link sits among regular files to show that it is
  // skipped while its neighbours are written.
  const std::vector<Entry> entries = {
      {"pkg/", AE_IFDIR},
      {"./pkg/bin/tool", AE_IFREG, "#!/bin/sh\n", "", "", 0755},
      {"pkg/version.cfg", AE_IFREG, "Vorelin-5.0.1\n92.301\nabc\n"},
      {"pkg/lib/libx.so", AE_IFLNK, "", "libx.so.1"},  // a link inside: skipped
      {"pkg/lib/libx.so.1", AE_IFREG, "elf"},
  };
  // The same entries go under each filter. out is removed each time, so files from the previous
  // run cannot satisfy the checks.
  for (auto [ext, filter] : {std::pair{".tar", Filter::kNone}, std::pair{".tgz", Filter::kGzip},
                             std::pair{".tbz", Filter::kBzip2}}) {
    SCOPED_TRACE(ext);
    fs::remove_all(out_);
    std::string tar = dir_ + "/pkg" + ext;
    MakeTar(tar, filter, entries);
    Error err = Untar(tar, out_);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(Read(out_ + "/pkg/bin/tool"), "#!/bin/sh\n");
    // The entry's 0755 permission reaches the written file.
    EXPECT_EQ(fs::status(out_ + "/pkg/bin/tool").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(Read(out_ + "/pkg/version.cfg"), "Vorelin-5.0.1\n92.301\nabc\n");
    EXPECT_EQ(Read(out_ + "/pkg/lib/libx.so.1"), "elf");
    // symlink_status is used so that even a dangling link would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out_ + "/pkg/lib/libx.so")));
  }
}

TEST_F(ArchiveTest, ExtractsOnlyTheNamesAsked) {
  std::string tar = dir_ + "/k.tar.gz";
  MakeTar(tar, Filter::kGzip,
          {{"k/a", AE_IFREG, "A"}, {"./k/version.cfg", AE_IFREG, "V"}, {"k/b", AE_IFREG, "B"}});
  // The archive names the file "./k/version.cfg"; the request matches it only after the "./" is
  // stripped.
  Error err = Untar(tar, out_, {"k/version.cfg"});
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Read(out_ + "/k/version.cfg"), "V");
  EXPECT_FALSE(fs::exists(out_ + "/k/a"));
  EXPECT_FALSE(fs::exists(out_ + "/k/b"));

  // A name the archive lacks is an error naming it, not a silent success.
  fs::remove_all(out_);
  // "k/a" is found, but "version.cfg" matches no entry, because names are compared whole.
  err = Untar(tar, out_, {"k/a", "version.cfg"});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("version.cfg"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("not found"), std::string::npos) << err.Message();
}

TEST_F(ArchiveTest, RefusesEntriesThatClimbOutOfTheTarget) {
  // Each row holds an entry whose cleaned join lands outside the target: directly, after
  // descending, from an absolute name, or as a directory.
  struct {
    const char* label;
    std::vector<Entry> entries;
  } rows[] = {
      {"dot-dot", {{"ok", AE_IFREG, "1"}, {"../x", AE_IFREG, "evil"}}},
      {"deep dot-dot", {{"a/b/../../../x", AE_IFREG, "evil"}}},
      {"absolute dot-dot", {{"/../x", AE_IFREG, "evil"}, {"ok", AE_IFREG, "1"}}},
      {"directory", {{"../x/", AE_IFDIR}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    fs::remove_all(out_);
    std::string tar = dir_ + "/evil.tar";
    MakeTar(tar, Filter::kNone, r.entries);
    Error err = Untar(tar, out_);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Message().find("untar: archive entry"), std::string::npos) << err.Message();
    // dir_/x is where "../x" would land relative to out, so its absence shows nothing was written
    // there.
    EXPECT_FALSE(fs::exists(dir_ + "/x"));
    // The refusal holds also when only other names are asked for.
    EXPECT_FALSE(Untar(tar, out_, {"ok"}).ok());
  }
}

// Real installation packages hold absolute and relative links: they are skipped, never
// created and never written through, and the rest of the archive is extracted.
TEST_F(ArchiveTest, SkipsLinksWhateverTheirTarget) {
  // "../../victim" from pkg/lib and "../victim/x" both point here, so the directory must stay
  // empty.
  fs::create_directory(dir_ + "/victim");
  std::string tar = dir_ + "/links.tar.gz";
  // The file pkg/lib/up/x comes after a symbolic link named pkg/lib/up. Since the link is skipped,
  // the file lands in a real directory instead.
  MakeTar(tar, Filter::kGzip,
          {
              {"pkg/lib/libc.so", AE_IFLNK, "", "/lib/x86_64-linux-gnu/libc.so.6"},
              {"pkg/lib/up", AE_IFLNK, "", "../../victim"},
              {"pkg/lib/up/x", AE_IFREG, "through the link?"},
              {"pkg/bin/tool", AE_IFREG, "T"},
              {"pkg/bin/hard-out", AE_IFREG, "", "", "../victim/x"},
              {"pkg/bin/hard-in", AE_IFREG, "", "", "pkg/bin/tool"},
              {"pkg/etc", AE_IFLNK, "", "/etc"},
          });
  Error err = Untar(tar, out_);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Read(out_ + "/pkg/bin/tool"), "T");
  // "pkg/lib/up" is left out of this list because the later file creates a real directory at that
  // path.
  for (const char* link : {"pkg/lib/libc.so", "pkg/bin/hard-out", "pkg/bin/hard-in", "pkg/etc"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out_ + "/" + link)));
  }
  // The entry below the skipped link is a plain directory and file of the target.
  EXPECT_FALSE(fs::is_symlink(out_ + "/pkg/lib/up"));
  EXPECT_EQ(Read(out_ + "/pkg/lib/up/x"), "through the link?");
  EXPECT_TRUE(fs::is_empty(dir_ + "/victim"));
}

TEST_F(ArchiveTest, NamesAreJoinedUnderTheTarget) {
  std::string tar = dir_ + "/names.tar";
  // An absolute name, a name with "..", and a "./" name, all of which stay inside the target after
  // cleaning.
  MakeTar(tar, Filter::kNone,
          {{"/abs/file", AE_IFREG, "A"}, {"a/../b", AE_IFREG, "B"}, {"./c", AE_IFREG, "C"}});
  Error err = Untar(tar, out_);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Read(out_ + "/abs/file"), "A");
  EXPECT_EQ(Read(out_ + "/b"), "B");
  EXPECT_EQ(Read(out_ + "/c"), "C");

  // An empty target is the working directory.
  fs::create_directory(dir_ + "/cwd");
  const fs::path before = fs::current_path();
  // The working directory is changed and restored around the call, so the empty target resolves to
  // dir_/cwd.
  fs::current_path(dir_ + "/cwd");
  err = Untar(tar, "");
  fs::current_path(before);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Read(dir_ + "/cwd/abs/file"), "A");
  EXPECT_EQ(Read(dir_ + "/cwd/b"), "B");
  EXPECT_EQ(Read(dir_ + "/cwd/c"), "C");
}

TEST_F(ArchiveTest, TruncatedAndBrokenArchives) {
  // A varying letter pattern that compression cannot fold away, so each archive stays large enough
  // to cut.
  std::string big(300000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  for (auto [ext, filter] : {std::pair{".tar", Filter::kNone}, std::pair{".tgz", Filter::kGzip},
                             std::pair{".tbz", Filter::kBzip2}}) {
    SCOPED_TRACE(ext);
    std::string tar = dir_ + "/full" + ext;
    MakeTar(tar, filter, {{"big", AE_IFREG, big}, {"after", AE_IFREG, "x"}});
    std::string data = Read(tar);
    std::string cut = dir_ + "/cut" + ext;
    // Only the first half of the bytes is kept, which ends the archive early.
    std::ofstream(cut, std::ios::binary) << data.substr(0, data.size() / 2);
    Error err = Untar(cut, out_);
    ASSERT_FALSE(err.ok());
    // Under every filter, the cut is reported through the unexpected-EOF sentinel.
    EXPECT_TRUE(errx::Is(err, ErrUnexpectedEOF())) << err.Message();
  }

  // These bytes are detected as text and read without a filter. The failure must not look like a
  // truncation.
  std::ofstream(dir_ + "/junk", std::ios::binary) << "not an archive at all";
  Error err = Untar(dir_ + "/junk", out_);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(errx::Is(err, ErrUnexpectedEOF())) << err.Message();

  // A missing archive already fails in DetectFileType, so the message starts with the detection
  // context.
  err = Untar(dir_ + "/none.tar", out_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("detect file type: open ", 0), 0u) << err.Message();
}

TEST_F(ArchiveTest, Sha256) {
  std::ofstream(dir_ + "/abc", std::ios::binary) << "abc";
  // The well-known SHA-256 of "abc".
  EXPECT_EQ(*CalcFileSha256(dir_ + "/abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(CalcFileSha256(dir_ + "/none").ok());
}

}  // namespace
}  // namespace halyx::util

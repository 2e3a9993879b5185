// Installing a downloaded package in place of the program, and the restart.

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/platform/update_transfer.h"
#include "apps/desktop/platform/updater.h"

namespace brantle::platform {
namespace {

// Reads errno at the moment of the call, so it must follow the failing call before anything else
// can change errno.
std::string errno_text() { return std::strerror(errno); }

// The temporary package: removed unless it was renamed into place.
struct TempPackage {
  // Set only after mkostemp succeeded, so the destructor never unlinks a name it did not create.
  std::filesystem::path path;
  // Owned descriptor; callers take it out with std::exchange before closing it, so the destructor
  // never closes it a second time.
  int fd = -1;
  // Set once the file has been renamed into place: the path then names the installed file, which
  // must stay.
  bool kept = false;
  ~TempPackage() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

// Flushes the folder's own entries, so a rename inside it reaches the disk, not only the renamed
// file's content.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  int rc = ::fsync(fd);
  // close may overwrite errno, so the fsync error is saved first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::string(std::strerror(err)));
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> install_target() {
  // A nonempty APPIMAGE wins; an empty one counts as unset, the same rule update_platform applies.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return std::filesystem::path(appimage);
  std::error_code ec;
  // /proc/self/exe resolves to the running executable's path, whatever argv[0] says.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("Unable to find the running program: {}", ec.message()));
  return exe;
}

namespace {

std::expected<void, std::string> save_failed(std::string_view what) {
  return std::unexpected(fmt::format("Unable to save the update: {}", what));
}

// Downloads `update` into a new temporary file in `folder` (named from
// `pattern`, which ends in XXXXXX) and checks its signature against `pubkey`.
std::expected<void, std::string> download_checked(const PendingUpdate& update, std::string_view pubkey,
                                                  const std::filesystem::path& folder, const std::string& pattern,
                                                  std::uint64_t cap, TempPackage& temp, const InstallHook& hook) {
  // Everything that can be refused without a download comes first.
  auto key = parse_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(update.signature);
  if (!signature) return std::unexpected(signature.error());
  // The package goes beside the target, so that the renames are atomic.
  std::string name = (folder / pattern).string();
  // mkostemp replaces the trailing XXXXXX of name in place and creates the file exclusively;
  // close-on-exec keeps the descriptor from reaching a restarted program.
  temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (temp.fd < 0) {
    return std::unexpected(fmt::format("the folder {} cannot be written ({})", folder.string(), errno_text()));
  }
  temp.path = name;
  // On this or any later failure return, temp's destructor closes and unlinks the partial file.
  if (auto got = fetch_to_file(update.url, temp.fd, cap); !got) return std::unexpected(got.error());
  if (hook) {
    // An error from the hook ends the install here as a failure; the temporary file is still
    // removed.
    if (auto ok = hook(InstallStep::downloaded); !ok) return ok;
  }
  // Verification reads the complete file by path, so nothing unverified is ever renamed into
  // place.
  if (auto ok = verify_file(temp.path, *key, *signature); !ok) return std::unexpected(ok.error());
  if (hook) {
    if (auto ok = hook(InstallStep::verified); !ok) return ok;
  }
  return {};
}

// A bare file name has an empty parent, so "." stands in for the working folder and mkostemp and
// fsync get a usable folder name.
std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

}  // namespace

std::string_view update_platform() {
  const char* appimage = std::getenv("APPIMAGE");
  return appimage && *appimage ? kUpdatePlatform : kArchivePlatform;
}

std::expected<void, std::string> install_package(const PendingUpdate& update, std::string_view pubkey,
                                                 const std::filesystem::path& target, std::uint64_t cap) {
  struct stat target_stat {};
  // The target is checked first: a missing target fails before any download, and its mode is
  // copied to the new file.
  if (::stat(target.c_str(), &target_stat) != 0) {
    return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), errno_text()));
  }
  const auto folder = folder_of(target);
  TempPackage temp;
  // For the target /opt/Brantle.AppImage the temporary file is
  // /opt/.Brantle.AppImage.update-XXXXXX, hidden and on the same filesystem, so the rename is
  // atomic.
  if (auto ok = download_checked(update, pubkey, folder, "." + target.filename().string() + ".update-XXXXXX", cap,
                                 temp, {});
      !ok) {
    return ok;
  }
  // Masking with 07777 keeps setuid, setgid and sticky bits along with the permissions. The fsync
  // puts the content on disk before the rename makes it visible under the target's name.
  if (::fchmod(temp.fd, target_stat.st_mode & 07777) != 0 || ::fsync(temp.fd) != 0) return save_failed(errno_text());
  int fd = std::exchange(temp.fd, -1);
  // close can report delayed write errors; those fail the install before the rename.
  if (::close(fd) != 0) return save_failed(errno_text());
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), errno_text()));
  }
  temp.kept = true;
  // The rename itself must survive a crash too.
  if (auto ok = sync_folder(folder); !ok) return save_failed(ok.error());
  return {};
}

namespace {

// Tar works in 512-byte blocks: each header fills one block, and each file's data is padded to
// whole blocks.
constexpr std::size_t kBlock = 512;
constexpr std::string_view kProgramEntry = "brantle";
constexpr std::string_view kLibraryPrefix = "brantle-app-";
constexpr std::string_view kLibrarySuffix = ".so";
// Every temporary file of an archive install starts so; a crash can leave
// one behind, and the next install removes it.
constexpr std::string_view kTempPrefix = ".brantle-update-";

struct ArchiveEntry {
  std::string name;
  // Absolute offset in the archive file, one block past the entry's header.
  std::uint64_t offset = 0;  // of the data
  std::uint64_t size = 0;
};

// At least one character must sit between prefix and suffix, so "brantle-app-.so" is refused and
// "brantle-app-0.2.1.so" accepted. Without a slash, the name cannot point into another folder.
bool is_library_name(std::string_view name) {
  return name.size() > kLibraryPrefix.size() + kLibrarySuffix.size() && name.starts_with(kLibraryPrefix) &&
         name.ends_with(kLibrarySuffix) && name.find('/') == std::string_view::npos;
}

// Reads a tar number field: leading spaces, octal digits, then only spaces or NULs.
// "00000001750\0" gives 1000 (512 + 7*64 + 5*8), and a field with no digit gives none.
std::optional<std::uint64_t> octal_field(const char* field, std::size_t length) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  bool digits = false;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Stops before the shift can overflow: at most 2^60 times 8, plus 7, still fits in 64 bits.
    if (value > (std::uint64_t{1} << 60)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    digits = true;
  }
  for (; i < length; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return value;
}

// A name that fills the whole field has no NUL and is taken in full.
std::string c_field(const char* field, std::size_t length) {
  std::size_t n = 0;
  while (n < length && field[n] != '\0') ++n;
  return std::string(field, n);
}

// pread leaves the file offset alone, so headers and entry data are read by absolute offset. A
// zero return (end of file) fails instead of looping.
bool read_exact(int fd, char* buffer, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The program and the library of the archive: two regular files with plain
// names, nothing else.
std::expected<std::pair<ArchiveEntry, ArchiveEntry>, std::string> read_archive(int fd) {
  auto refused = [](std::string_view why) {
    return std::unexpected(fmt::format("the update package is not an installable archive: {}", why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text());
  const auto total = static_cast<std::uint64_t>(st.st_size);
  std::optional<ArchiveEntry> program, library;
  std::uint64_t at = 0;
  char block[kBlock];
  while (true) {
    // An archive without a closing zero block runs into this at its end and is refused.
    if (at + kBlock > total || !read_exact(fd, block, kBlock, at)) return refused("it ends inside a header");
    // The first all-zero block ends the archive; anything after it is never read.
    if (std::all_of(block, block + kBlock, [](char c) { return c == '\0'; })) break;
    // The ustar magic is required, so tar formats without it are refused.
    if (std::string_view(block + 257, 5) != "ustar") return refused("a header is not a tar header");
    auto checksum = octal_field(block + 148, 8);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      // The checksum is the sum of all header bytes as unsigned values, with its own eight bytes
      // counted as spaces.
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    }
    if (!checksum || *checksum != sum) return refused("a header's checksum is wrong");
    const char type = block[156];
    std::string name = c_field(block, 100);
    // A nonempty prefix field would put the entry inside a folder, so only bare names pass.
    if (!c_field(block + 345, 155).empty()) return refused(fmt::format("the entry {} is in a folder", name));
    // "./brantle", as some tar tools write it, becomes "brantle".
    if (name.starts_with("./")) name.erase(0, 2);
    auto size = octal_field(block + 124, 12);
    if (!size) return refused(fmt::format("the size of {} is unreadable", name));
    ArchiveEntry entry{name, at + kBlock, *size};
    // Only type '0' or NUL, a regular file, is accepted; links, folders and everything else are
    // refused.
    if (type != '0' && type != '\0') return refused(fmt::format("{} is not a plain file", name));
    // A second program or a second library falls through to "unexpected entry", so duplicates are
    // refused.
    if (name == kProgramEntry && !program) {
      program = entry;
    } else if (is_library_name(name) && !library) {
      library = entry;
    } else {
      return refused(fmt::format("unexpected entry {}", name));
    }
    // Data is padded to whole blocks: a size of 1000 takes 2 blocks, so the next header sits at at
    // + 512 + 1024. A size of 0 takes none.
    const std::uint64_t blocks = (*size + kBlock - 1) / kBlock;
    at += kBlock + blocks * kBlock;
  }
  if (!program) return refused("it holds no program");
  if (!library) return refused("it holds no library");
  // A header inside the file can still claim data past its end; this catches an entry that is cut
  // short.
  if (program->offset + program->size > total || library->offset + library->size > total) {
    return refused("it is cut short");
  }
  return std::pair{*program, *library};
}

// Copies one entry into a new temporary file in `folder` with `mode`, flushed.
std::expected<void, std::string> write_entry(int archive, const ArchiveEntry& entry,
                                             const std::filesystem::path& folder, std::string_view role,
                                             mode_t mode, TempPackage& temp) {
  // Names such as folder/.brantle-update-library-XXXXXX carry kTempPrefix, so remove_leftovers can
  // find them after a crash.
  std::string name = (folder / fmt::format("{}{}-XXXXXX", kTempPrefix, role)).string();
  temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (temp.fd < 0) {
    return std::unexpected(fmt::format("the folder {} cannot be written ({})", folder.string(), errno_text()));
  }
  temp.path = name;
  std::vector<char> buffer(1 << 16);
  std::uint64_t done = 0;
  while (done < entry.size) {
    // At most 64 KiB per pass; the last pass takes what is left.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry.size - done));
    if (!read_exact(archive, buffer.data(), chunk, entry.offset + done)) return save_failed("the archive cannot be read");
    // write may write less than asked, so the loop resumes where it stopped and retries on EINTR.
    for (std::size_t written = 0; written < chunk;) {
      ssize_t n = ::write(temp.fd, buffer.data() + written, chunk - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return save_failed(errno_text());
      written += static_cast<std::size_t>(n);
    }
    done += chunk;
  }
  // The fsync makes the "flushed" of library_written and program_written true before any rename.
  if (::fchmod(temp.fd, mode) != 0 || ::fsync(temp.fd) != 0) return save_failed(errno_text());
  int fd = std::exchange(temp.fd, -1);
  if (::close(fd) != 0) return save_failed(errno_text());
  return {};
}

// Libraries of other versions and temporary files of earlier installs.
void remove_leftovers(const std::filesystem::path& folder, std::string_view keep) {
  std::error_code ec;
  // A folder that cannot be listed yields no entries, and errors from remove are ignored, so
  // cleanup never fails an install. This install's downloaded archive also carries kTempPrefix and
  // is removed here.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if ((is_library_name(name) && name != keep) || name.starts_with(kTempPrefix)) {
      std::filesystem::remove(e.path(), ec);
    }
  }
}

}  // namespace

std::expected<void, std::string> place_archive(const std::filesystem::path& archive,
                                               const std::filesystem::path& program, const InstallHook& hook) {
  auto step = [&](InstallStep done) -> std::expected<void, std::string> { return hook ? hook(done) : std::expected<void, std::string>{}; };
  struct stat program_stat {};
  if (::stat(program.c_str(), &program_stat) != 0) {
    return std::unexpected(fmt::format("cannot replace {}: {}", program.string(), errno_text()));
  }
  // Both new files get the program's permission bits (0777 mask, no setuid or sticky), the library
  // included.
  const mode_t mode = program_stat.st_mode & 0777;
  const auto folder = folder_of(program);
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("the update package cannot be read: {}", errno_text()));
  // Closes the archive on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto entries = read_archive(fd);
  if (!entries) return std::unexpected(entries.error());
  const auto& [program_entry, library_entry] = *entries;

  // 1. The new library under its own name; the old program never loads it.
  const auto library = folder / library_entry.name;
  TempPackage library_temp;
  if (auto ok = write_entry(fd, library_entry, folder, "library", mode, library_temp); !ok) return ok;
  if (auto ok = step(InstallStep::library_written); !ok) return ok;
  // A library of the same name is that same version's: nothing to undo then.
  const bool new_name = !std::filesystem::exists(library);
  // If a library of that name exists, the rename replaces it atomically with the same version's
  // content.
  if (::rename(library_temp.path.c_str(), library.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", library.string(), errno_text()));
  }
  library_temp.kept = true;
  // Until the switch, a failure takes the new library away again.
  struct Undo {
    std::filesystem::path path;
    bool armed;
    // Declared after library_temp, so on a failed return it runs first and unlinks the placed
    // library; library_temp is kept and does nothing.
    ~Undo() {
      if (armed) ::unlink(path.c_str());
    }
  } undo{library, new_name};
  // The library must be on disk before the program switch, so a crash after the switch never finds
  // the new program without it.
  if (auto ok = sync_folder(folder); !ok) return save_failed(ok.error());
  if (auto ok = step(InstallStep::library_placed); !ok) return ok;

  // 2. The new program, renamed over the old one: the switch.
  TempPackage program_temp;
  if (auto ok = write_entry(fd, program_entry, folder, "program", mode, program_temp); !ok) return ok;
  if (auto ok = step(InstallStep::program_written); !ok) return ok;
  // The single rename that switches versions; the running process keeps executing the old file.
  if (::rename(program_temp.path.c_str(), program.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot replace {}: {}", program.string(), errno_text()));
  }
  program_temp.kept = true;
  // From here on the new program needs its library, so no failure may remove it.
  undo.armed = false;
  if (auto ok = sync_folder(folder); !ok) return save_failed(ok.error());
  if (auto ok = step(InstallStep::program_placed); !ok) return ok;

  // 3. What no program uses any more. The running process keeps its mapping.
  remove_leftovers(folder, library_entry.name);
  (void)sync_folder(folder);
  // The sync result after cleanup is ignored: the switch has already happened, and the outcome
  // depends only on the last hook.
  return step(InstallStep::cleaned);
}

std::expected<void, std::string> install_archive(const PendingUpdate& update, std::string_view pubkey,
                                                 const std::filesystem::path& program, std::uint64_t cap,
                                                 const InstallHook& hook) {
  // A missing program fails before anything is downloaded.
  if (::access(program.c_str(), F_OK) != 0) {
    return std::unexpected(fmt::format("cannot replace {}: {}", program.string(), errno_text()));
  }
  TempPackage archive;
  // The archive's temporary name starts with kTempPrefix, so a crash during the download leaves a
  // file the next install's cleanup removes.
  if (auto ok = download_checked(update, pubkey, folder_of(program), fmt::format("{}archive-XXXXXX", kTempPrefix),
                                 cap, archive, hook);
      !ok) {
    return ok;
  }
  // The archive's TempPackage stays alive through place_archive, and its destructor unlinks the
  // file afterwards unless cleanup already did.
  return place_archive(archive.path, program, hook);
}

std::vector<std::string> launch_arguments() {
  // The kernel's copy of the command line: what was passed to exec, before
  // any argument handling of ours rearranged argv.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t at = 0;
  // Worked: "prog\0--x\0" gives {"prog", "--x"}, because the trailing NUL ends the loop without an
  // empty last argument; "prog\0\0" keeps one empty argument.
  while (at < raw.size()) {
    auto end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::string restart(const std::filesystem::path& target) {
  auto args = launch_arguments();
  // When /proc cannot be read, the target's path alone serves as argv[0].
  if (args.empty()) args.push_back(target.string());
  std::vector<char*> argv;
  // The pointers point into args, which outlives execv, and the vector ends with the nullptr that
  // execv requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Whatever the old run printed must not be lost with its buffers.
  std::fflush(nullptr);
  // Not every descriptor is opened close-on-exec (libraries, sockets made
  // by the networking layer), and the new program must find no socket,
  // lock or pipe of this run: mark every one above standard error.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    return fmt::format("Unable to restart: {}", errno_text());
  }
  ::execv(target.c_str(), argv.data());
  // execv returns only on failure. The descriptors were marked close-on-exec, not closed, so the
  // process goes on with them intact.
  return fmt::format("Unable to restart {}: {}", target.string(), errno_text());
}

}  // namespace brantle::platform

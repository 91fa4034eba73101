#include "launcher/engine/data_import.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "launcher/engine/file_io.h"
#include "launcher/engine/launcher_engine.h"
#include "launcher/engine/sfo_parser.h"

namespace Launcher {

namespace {

namespace fs = std::filesystem;

constexpr const char* settings_items[] = {"launcher.json", "ombrel4.ini", "gamepad_mapping.txt"};
constexpr const char* saves_items[] = {"savedata", "trophies.dat", "trophy_texts.txt", "trophy",
                                       "shader"};
constexpr const char* image_items[] = {"analysis.json",   "boot.bin",      "boot-libc.bin",
                                       "boot-linked.bin", "content.bin",   "content-profile.json",
                                       "eboot.elf",       "entry.bin",     "libc-link.json",
                                       "link.json",       "prepared.json", "isa-rewrite.bin"};

// Something is at the path; a symbolic link counts even when it leads nowhere.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The path with links and dot components resolved as far as it exists.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path.lexically_normal() : out;
}

// `inner` is `outer` or lies inside it.
bool within(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    for (auto i = inner.begin(); o != outer.end(); ++i, ++o) {
        if (o->empty()) {
            break; // a trailing separator
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

// Copying `from` over `to` would remove `from` first.
bool overlaps(const fs::path& from, const fs::path& to) {
    const fs::path a = resolved(from);
    const fs::path b = resolved(to);
    return within(a, b) || within(b, a);
}

// What an import copies for `from`: a symbolic link in the source's place is followed, so that
// the copy holds what it leads to.
fs::path copiedItem(const fs::path& from) {
    std::error_code ec;
    if (!fs::is_symlink(from, ec)) {
        return from;
    }
    fs::path leads = fs::canonical(from, ec);
    return ec ? from : leads;
}

// Why the item at `from` cannot be imported from the data folder `source`, or none: a FIFO, a
// device or a socket at or below it (its copy would fail only at the end), a link that leads
// nowhere, or a link inside it that would not lead where it did once copied (a relative link out
// of the item) or would lead back into the source (an absolute link into it). Absolute links to
// places outside the source stay links.
std::optional<std::string> refusal(const fs::path& from, const fs::path& source, const L10n& texts) {
    const auto nowhere = [&](const fs::path& link) {
        return texts.t(link.string() + " is a link that leads nowhere",
                       link.string() + " 是无效的链接", link.string() + " 是無效的連結");
    };
    const auto outside = [&](const fs::path& link) {
        return texts.t(link.string() + " is a link that leads outside what is imported",
                       link.string() + " 是指向导入内容之外的链接",
                       link.string() + " 是指向匯入內容之外的連結");
    };
    std::error_code ec;
    if (fs::is_symlink(from, ec) && !fs::exists(from, ec)) {
        return nowhere(from);
    }
    const fs::path item = copiedItem(from);
    const fs::file_status status = fs::symlink_status(item, ec);
    if (fs::is_other(status)) {
        return item.string() + " is not a regular file";
    }
    if (ec || !fs::is_directory(status)) {
        return std::nullopt;
    }
    const fs::path root = resolved(item);
    const fs::path folder = resolved(source);
    for (fs::recursive_directory_iterator it{item, ec}, end; !ec && it != end; it.increment(ec)) {
        const fs::file_status entry = it->symlink_status(ec);
        if (fs::is_other(entry)) {
            return it->path().string() + " is not a regular file";
        }
        if (!fs::is_symlink(entry)) {
            continue;
        }
        std::error_code linkError;
        const fs::path text = fs::read_symlink(it->path(), linkError);
        if (linkError || !fs::exists(it->path(), linkError)) {
            return nowhere(it->path());
        }
        const fs::path leads = resolved(text.is_absolute() ? text : it->path().parent_path() / text);
        const bool fine = text.is_absolute() ? !within(leads, folder) && !within(leads, root)
                                             : within(leads, root);
        if (!fine) {
            return outside(it->path());
        }
    }
    return std::nullopt;
}

[[noreturn]] void raise(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code{errno, std::generic_category()});
}

// What the copies of an import check between two steps: set when the import is cancelled.
using CancelFlag = const std::atomic<bool>*;

void stopIfCancelled(CancelFlag cancel, const fs::path& at) {
    if (cancel != nullptr && cancel->load()) {
        errno = ECANCELED;
        raise("cancelled at", at);
    }
}

// A regular file's bytes with its holes kept: only the data ranges are read and written.
void copyFile(const fs::path& from, const fs::path& to, const struct stat& st, CancelFlag cancel) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        raise("cannot open", from);
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        raise("cannot create", to);
    }
    const auto fail = [&](const char* what, const fs::path& path) {
        const int error = errno;
        ::close(in);
        ::close(out);
        errno = error;
        raise(what, path);
    };
    std::vector<char> buffer(std::size_t{1} << 20);
    off_t at = 0;
    for (;;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break; // only a hole up to the end
            }
            data = at; // no hole support: every byte is data
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            hole = st.st_size;
        }
        for (off_t pos = data; pos < hole;) {
            if (cancel != nullptr && cancel->load()) {
                errno = ECANCELED;
                fail("cancelled at", from);
            }
            const ssize_t got = ::pread(in, buffer.data(),
                                        std::min<off_t>(static_cast<off_t>(buffer.size()), hole - pos),
                                        pos);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                fail("cannot read", from);
            }
            if (got == 0) {
                break;
            }
            for (ssize_t put = 0; put < got;) {
                const ssize_t n = ::pwrite(out, buffer.data() + put,
                                           static_cast<std::size_t>(got - put), pos + put);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    fail("cannot write", to);
                }
                put += n;
            }
            pos += got;
        }
        if (hole >= st.st_size) {
            break;
        }
        at = hole;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::ftruncate(out, st.st_size) != 0 || ::fchmod(out, st.st_mode & 07777) != 0 ||
        ::futimens(out, times) != 0) {
        fail("cannot write", to);
    }
    // On disk before the old data goes.
    if (::fsync(out) != 0) {
        fail("cannot write", to);
    }
    ::close(in);
    if (::close(out) != 0) {
        raise("cannot write", to);
    }
}

void syncFolder(const fs::path& folder) {
    if (!Common::FS::SyncFolder(folder.string())) {
        raise("cannot write", folder);
    }
}

// `from` copied to `to`, which does not exist yet: folders with their contents, symbolic links
// as links, regular files with their holes.
void copyItem(const fs::path& from, const fs::path& to, CancelFlag cancel) {
    stopIfCancelled(cancel, from);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        raise("cannot read", from);
    }
    if (S_ISLNK(st.st_mode)) {
        fs::copy_symlink(from, to);
    } else if (S_ISDIR(st.st_mode)) {
        fs::create_directory(to);
        for (const fs::directory_entry& entry : fs::directory_iterator{from}) {
            copyItem(entry.path(), to / entry.path().filename(), cancel);
        }
        syncFolder(to);
        fs::permissions(to, static_cast<fs::perms>(st.st_mode & 07777));
    } else if (S_ISREG(st.st_mode)) {
        copyFile(from, to, st, cancel);
    } else {
        errno = EINVAL;
        raise("is not a regular file", from);
    }
}

// Where an import puts the copy for `to`: `to`, or the item a link there leads to, so that the
// user's link stays.
fs::path destinationOf(const fs::path& to) {
    const std::string target = Common::FS::WriteTarget(to.string());
    if (target.empty()) {
        raise("cannot follow the links of", to);
    }
    return target;
}

// Removes the tree, folders made writable first: a copy keeps the modes of the source, and a
// read-only folder in it would keep its entries.
void removeTree(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (fs::recursive_directory_iterator it{path, ec}, end; !ec && it != end;
             it.increment(ec)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The record of a batch, written into each of its work folders before the first swap: every
// item's work folder and destination, whether the destination was there, and the identity of
// its copy, so that a start after a kill between two swaps can tell which items are swapped in.
constexpr const char* batch_record = "batch";

struct RecordedItem {
    fs::path work;
    fs::path destination;
    bool replaced = false;
    dev_t device = 0;
    ino_t inode = 0;
};

std::string field(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

std::string encodeBatch(const std::vector<RecordedItem>& items) {
    std::string out;
    for (const RecordedItem& item : items) {
        out += field(item.work.string()) + field(item.destination.string()) +
               field(item.replaced ? "1" : "0") + field(std::to_string(item.device)) +
               field(std::to_string(item.inode)) + "\n";
    }
    return out;
}

// None when the record is damaged (a kill while it was written never leaves one: it is written
// atomically).
std::optional<std::vector<RecordedItem>> decodeBatch(std::string_view text) {
    std::vector<RecordedItem> items;
    const auto take = [&text](std::string& out) {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 9) {
            return false;
        }
        std::size_t length = 0;
        for (const char c : text.substr(0, colon)) {
            if (c < '0' || c > '9') {
                return false;
            }
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        if (text.size() - colon - 1 < length) {
            return false;
        }
        out = text.substr(colon + 1, length);
        text.remove_prefix(colon + 1 + length);
        return true;
    };
    while (!text.empty()) {
        std::string work, destination, replaced, device, inode;
        if (!take(work) || !take(destination) || !take(replaced) || !take(device) ||
            !take(inode) || text.empty() || text.front() != '\n') {
            return std::nullopt;
        }
        text.remove_prefix(1);
        RecordedItem item{work, destination, replaced == "1"};
        try {
            item.device = static_cast<dev_t>(std::stoull(device));
            item.inode = static_cast<ino_t>(std::stoull(inode));
        } catch (...) {
            return std::nullopt;
        }
        items.push_back(std::move(item));
    }
    return items;
}

bool holdsCopy(const RecordedItem& item) {
    struct stat st {};
    return ::lstat(item.destination.c_str(), &st) == 0 && st.st_dev == item.device &&
           st.st_ino == item.inode;
}

// Puts `fresh` in the place of `old`, which then lies where `fresh` was: in one step where the
// file system can exchange two names, so that no moment is without the destination (true).
// Otherwise the old item waits in the work folder as "old" until the new one is in place.
bool swapIn(const fs::path& fresh, const fs::path& old) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, old.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        raise("cannot replace", old);
    }
    const fs::path kept = fresh.parent_path() / "old";
    fs::rename(old, kept);
    try {
        fs::rename(fresh, old);
    } catch (...) {
        std::error_code ignored;
        fs::rename(kept, old, ignored);
        throw;
    }
    return false;
}

// Swaps a recorded item's copy in.
void swapInRecorded(const RecordedItem& item) {
    if (present(item.destination)) {
        swapIn(item.work / "new", item.destination);
    } else {
        fs::rename(item.work / "new", item.destination);
    }
}

// Puts a recorded item's old state back: what the destination held before, or nothing. Throws
// when it cannot; what the destination held is then still in the work folder.
void putBackRecorded(const RecordedItem& item) {
    if (!item.replaced) {
        fs::rename(item.destination, item.work / "gone");
        return;
    }
    if (present(item.work / "old")) {
        fs::rename(item.destination, item.work / "gone");
        fs::rename(item.work / "old", item.destination);
        return;
    }
    // Exchanged: the old item lies where the copy was.
    if (::renameat2(AT_FDCWD, (item.work / "new").c_str(), AT_FDCWD, item.destination.c_str(),
                    RENAME_EXCHANGE) != 0) {
        raise("cannot replace", item.destination);
    }
}

// A batch a kill stopped between two swaps: finished (every item new) when each copy can still
// be swapped in, else undone (every item old). One stopped before its first swap or after its
// last needs neither. Its work folders go either way, except that of an item whose old state
// could not be put back: that one holds it and is added to `kept`.
StaleImport settleBatch(const std::vector<RecordedItem>& items, std::vector<fs::path>& kept) {
    StaleImport outcome = StaleImport::none;
    std::vector<fs::path> failed;
    const auto swapped = std::count_if(items.begin(), items.end(), holdsCopy);
    if (swapped != 0 && static_cast<std::size_t>(swapped) != items.size()) {
        outcome = StaleImport::finished;
        try {
            for (const RecordedItem& item : items) {
                if (!holdsCopy(item)) {
                    swapInRecorded(item);
                }
            }
        } catch (const std::exception&) {
            outcome = StaleImport::undone;
            for (const RecordedItem& item : items) {
                if (holdsCopy(item)) {
                    try {
                        putBackRecorded(item);
                    } catch (const std::exception&) {
                        failed.push_back(item.work);
                    }
                }
            }
        }
        for (const RecordedItem& item : items) {
            Common::FS::SyncFolder(item.destination.parent_path().string());
        }
    }
    for (const RecordedItem& item : items) {
        if (std::find(failed.begin(), failed.end(), item.work) == failed.end()) {
            removeTree(item.work);
        }
    }
    kept.insert(kept.end(), failed.begin(), failed.end());
    return outcome;
}

// The work folders of a killed import in `folder`, of every destination or only of `only`: a
// batch recorded in one is settled whole; any other is removed, and a destination it had
// already taken away is put back first.
StaleImport removeWorkFolders(const fs::path& folder, const std::string* only,
                              std::vector<fs::path>& kept) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string_view of = Common::FS::OwnItemOf(name, Common::FS::ImportMarker);
        std::error_code ignored;
        if (!of.empty() && (only == nullptr || of == *only) &&
            fs::is_directory(it->symlink_status(ignored))) {
            found.push_back(it->path());
        }
    }
    StaleImport outcome = StaleImport::none;
    // The work folders of the batches settled so far: one kept there is not settled again.
    std::vector<fs::path> settled;
    for (const fs::path& work : found) {
        const auto isSettled = [&](const fs::path& done) {
            std::error_code ignored;
            return fs::equivalent(done, work, ignored);
        };
        if (!present(work) || std::any_of(settled.begin(), settled.end(), isSettled)) {
            continue; // settled with an earlier folder of its batch
        }
        const auto record = readFile(work / batch_record);
        if (const auto* bytes = std::get_if<std::vector<u8>>(&record)) {
            const std::optional<std::vector<RecordedItem>> items = decodeBatch(
                {reinterpret_cast<const char*>(bytes->data()), bytes->size()});
            const auto isThis = [&](const RecordedItem& i) {
                std::error_code ignored;
                return fs::equivalent(i.work, work, ignored);
            };
            if (items && std::any_of(items->begin(), items->end(), isThis)) {
                outcome = std::max(outcome, settleBatch(*items, kept));
                for (const RecordedItem& item : *items) {
                    settled.push_back(item.work);
                }
                continue;
            }
        }
        const std::string name = work.filename().string();
        const fs::path destination =
            folder / std::string{Common::FS::OwnItemOf(name, Common::FS::ImportMarker)};
        if (!present(destination) && present(work / "old")) {
            std::error_code ec;
            fs::rename(work / "old", destination, ec);
            if (ec) {
                kept.push_back(work);
                continue;
            }
        }
        removeTree(work);
    }
    return outcome;
}

// The items of one import: every copy is made beside its destination first, and only when all
// are whole are they swapped in, so that a failure at any item leaves every destination as it
// was. What is left of the work (the copies, or after the swap the old items) goes with the
// batch.
class ImportBatch {
public:
    // `beforeItem`, when given, is called with each source item before its copy.
    explicit ImportBatch(CancelFlag cancel = nullptr,
                         const std::function<void(const fs::path&)>* beforeItem = nullptr)
        : cancel_(cancel), beforeItem_(beforeItem) {}
    ImportBatch(const ImportBatch&) = delete;
    ImportBatch& operator=(const ImportBatch&) = delete;
    ~ImportBatch() {
        for (const Item& item : items_) {
            removeTree(item.work);
        }
    }

    // Copies `from` (what a link there leads to) into a work folder beside the destination of
    // `to`; nothing happens when nothing is at `from`.
    void add(const fs::path& from, const fs::path& to) {
        if (!present(from)) {
            return;
        }
        if (beforeItem_ != nullptr && *beforeItem_) {
            (*beforeItem_)(from);
        }
        Item item;
        item.destination = destinationOf(to);
        fs::create_directories(item.destination.parent_path());
        const std::string prefix = Common::FS::OwnItemPrefix(item.destination.filename().string(),
                                                             Common::FS::ImportMarker);
        std::string pattern = (item.destination.parent_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            raise("cannot make a folder beside", item.destination);
        }
        item.work = pattern;
        items_.push_back(item);
        copyItem(copiedItem(from), item.work / "new", cancel_);
    }

    // Swaps every copy in; when one swap fails, those before it are swapped back. The batch is
    // recorded in each work folder first, for the next start should a kill come between two
    // swaps.
    void commit() {
        // Once the swaps begin the import finishes.
        stopIfCancelled(cancel_, items_.empty() ? fs::path{} : items_.front().destination);
        record();
        std::size_t done = 0;
        try {
            for (; done < items_.size(); ++done) {
                Item& item = items_[done];
                item.replaced = present(item.destination);
                if (item.replaced) {
                    item.exchanged = swapIn(item.work / "new", item.destination);
                } else {
                    fs::rename(item.work / "new", item.destination);
                }
            }
        } catch (...) {
            while (done-- > 0) {
                undo(items_[done]);
            }
            throw;
        }
        for (const Item& item : items_) {
            Common::FS::SyncFolder(item.destination.parent_path().string());
        }
    }

private:
    struct Item {
        fs::path destination;
        fs::path work;
        bool replaced = false;
        bool exchanged = false;
    };

    void record() {
        std::vector<RecordedItem> recorded;
        for (const Item& item : items_) {
            struct stat st {};
            if (::lstat((item.work / "new").c_str(), &st) != 0) {
                raise("cannot read", item.work / "new");
            }
            recorded.push_back({fs::absolute(item.work), fs::absolute(item.destination),
                                present(item.destination), st.st_dev, st.st_ino});
        }
        const std::string text = encodeBatch(recorded);
        for (const Item& item : items_) {
            syncFolder(item.work);
            if (!writeFileAtomically(item.work / batch_record, text)) {
                raise("cannot write", item.work / batch_record);
            }
        }
    }

    static void undo(const Item& item) {
        std::error_code ignored;
        if (item.exchanged) {
            ::renameat2(AT_FDCWD, (item.work / "new").c_str(), AT_FDCWD, item.destination.c_str(),
                        RENAME_EXCHANGE);
            return;
        }
        fs::rename(item.destination, item.work / "new", ignored);
        if (item.replaced) {
            fs::rename(item.work / "old", item.destination, ignored);
        }
    }

    std::vector<Item> items_;
    CancelFlag cancel_ = nullptr;
    const std::function<void(const fs::path&)>* beforeItem_ = nullptr;
};

} // namespace

StaleImport removeStaleImports(const fs::path& folder, std::vector<fs::path>* kept) {
    std::vector<fs::path> held;
    std::vector<fs::path>& keep = kept != nullptr ? *kept : held;
    StaleImport outcome = removeWorkFolders(folder, nullptr, keep);
    // An import puts its copy for a linked item beside the item the link leads to.
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored)) {
            continue;
        }
        const fs::path target = Common::FS::WriteTarget(it->path().string());
        if (!target.empty()) {
            const std::string name = target.filename().string();
            outcome = std::max(outcome, removeWorkFolders(target.parent_path(), &name, keep));
        }
    }
    return outcome;
}

ImportInspection inspectImportSource(const fs::path& source) {
    const fs::path user = source / "user";
    const fs::path out = source / "out";
    ImportInspection inspection;
    inspection.hasConfig = std::any_of(std::begin(settings_items), std::end(settings_items),
                                       [&](const char* name) { return itemExists(user / name); });
    std::error_code ec;
    const fs::directory_iterator saves{user / "savedata", ec};
    inspection.hasSaves =
        (!ec && saves != fs::directory_iterator{}) || itemExists(user / "trophies.dat");
    const std::vector<DlcRecord> addons = SfoParser::scanDlcDirectory(user / "dlc");
    inspection.hasDlc = !addons.empty();
    inspection.dlcCount =
        std::count_if(addons.begin(), addons.end(), [](const DlcRecord& r) { return r.isValid(); });
    inspection.hasOut = itemExists(out / "boot-linked.bin") && itemExists(out / "eboot.elf") &&
                        itemExists(out / "prepared.json");
    return inspection;
}

void copyReplacing(const fs::path& from, const fs::path& to) {
    ImportBatch batch;
    batch.add(from, to);
    batch.commit();
}

ImportInspection LauncherEngine::inspectImportSource(const fs::path& source) const {
    return Launcher::inspectImportSource(source);
}

std::optional<std::string> LauncherEngine::importHazard(const ImportOptions& options) const {
    const fs::path user = options.sourceURL / "user";
    const fs::path out = options.sourceURL / "out";
    std::vector<std::pair<fs::path, fs::path>> copies;
    const auto add = [&](const fs::path& from, const fs::path& to) {
        if (present(from)) {
            copies.emplace_back(from, to);
        }
    };
    if (options.importConfig) {
        for (const char* name : settings_items) {
            add(user / name, userDir / name);
        }
    }
    if (options.importSaves) {
        for (const char* name : saves_items) {
            add(user / name, userDir / name);
        }
    }
    if (options.importDlcMode == DlcImportMode::copy && isDirectory(user / "dlc")) {
        add(user / "dlc", defaultDlcDir);
    }
    if (options.importOutImage && itemExists(out)) {
        for (const char* name : image_items) {
            add(out / name, outDir / name);
        }
    }
    const bool ownFolder = resolved(options.sourceURL) == resolved(appSupportDir);
    if (ownFolder || std::any_of(copies.begin(), copies.end(), [](const auto& copy) {
            return overlaps(copy.first, copy.second);
        })) {
        return l10n().t("the source holds the launcher's own data, which importing would delete",
                        "来源包含启动器自己的数据，导入会将其删除",
                        "來源包含啟動器自己的資料，匯入會將其刪除");
    }
    for (const auto& copy : copies) {
        if (std::optional<std::string> refused = refusal(copy.first, options.sourceURL, l10n())) {
            return refused;
        }
    }
    return std::nullopt;
}

namespace {

std::string importFailed(const L10n& texts, const std::string& description) {
    return texts.t("Import error: ", "导入失败：", "匯入失敗：") + description;
}

// The copy step: it touches only the folders it is given, so it runs on any thread.
ImportCopies copyImportItems(const ImportOptions& options, const fs::path& userDir,
                             const fs::path& outDir, const fs::path& defaultDlcDir,
                             const L10n& texts, CancelFlag cancel = nullptr,
                             const std::function<void(const fs::path&)>& beforeItem = {}) {
    const fs::path user = options.sourceURL / "user";
    const fs::path out = options.sourceURL / "out";
    ImportCopies copies;
    std::vector<std::string>& parts = copies.parts;
    try {
        ImportBatch batch{cancel, &beforeItem};
        if (options.importConfig) {
            for (const char* name : settings_items) {
                if (itemExists(user / name)) {
                    batch.add(user / name, userDir / name);
                    const std::string_view item{name};
                    copies.configReplaced |= item == "launcher.json";
                    copies.iniReplaced |= item == "ombrel4.ini";
                }
            }
            parts.push_back(texts.t("settings", "启动器配置", "啟動器設定"));
        }
        if (options.importSaves) {
            for (const char* name : saves_items) {
                if (itemExists(user / name)) {
                    batch.add(user / name, userDir / name);
                }
            }
            parts.push_back(texts.t("saves & trophies", "存档与奖杯", "存檔與獎盃"));
        }
        if (isDirectory(user / "dlc")) {
            switch (options.importDlcMode) {
            case DlcImportMode::none:
                break;
            case DlcImportMode::reference:
                copies.importedDlcDir = (user / "dlc").string();
                parts.push_back(texts.t("DLC path", "DLC 路径", "DLC 路徑"));
                break;
            case DlcImportMode::copy:
                batch.add(user / "dlc", defaultDlcDir);
                copies.importedDlcDir = defaultDlcDir.string();
                parts.push_back(texts.t("DLC (copied)", "DLC（已复制）", "DLC（已複製）"));
                break;
            }
        }
        if (options.importOutImage && itemExists(out)) {
            bool copied = false;
            for (const char* name : image_items) {
                if (itemExists(out / name)) {
                    batch.add(out / name, outDir / name);
                    copied = true;
                }
            }
            if (copied) {
                parts.push_back(texts.t("prepared image", "游戏镜像", "遊戲映像"));
            }
        }
        batch.commit();
    } catch (const std::system_error& error) {
        copies.error = importFailed(texts, error.code().message());
    }
    return copies;
}

// The process id in the user folder's runtime lock while a live process holds it (a runtime
// started from a terminal or a script); none when no runtime uses the folder.
std::optional<std::string> runtimeHolding(const fs::path& userDir) {
    const fs::path file = userDir / "runtime.lock";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    // A shared lock, let go at once: it is refused only while a runtime holds its own.
    int result;
    do {
        result = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    const bool held = result != 0 && errno == EWOULDBLOCK;
    std::optional<std::string> holder;
    if (held) {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
        std::string pid{text, n > 0 ? static_cast<std::size_t>(n) : 0};
        pid = pid.substr(0, pid.find('\n'));
        holder = pid.empty() ? std::string{"unknown"} : pid;
    }
    ::close(fd);
    return holder;
}

} // namespace

std::optional<std::string> LauncherEngine::importRefusal(const ImportOptions& options) const {
    // The running game keeps the trophy mask and save paths it read at its start and would
    // write over what is imported.
    if (*isRunning) {
        return importFailed(l10n(), l10n().importRefusedWhileRunning());
    }
    if (const std::optional<std::string> holder = runtimeHolding(userDir)) {
        return importFailed(l10n(), l10n().importRefusedRuntimeRunning(*holder));
    }
    if (const std::optional<std::string> hazard = importHazard(options)) {
        return importFailed(l10n(), *hazard);
    }
    return std::nullopt;
}

std::string LauncherEngine::performImport(const ImportOptions& options) {
    if (const std::optional<std::string> refused = importRefusal(options)) {
        return *refused;
    }
    return finishImport(options,
                        copyImportItems(options, userDir, outDir, defaultDlcDir, l10n()));
}

void LauncherEngine::startImport(const ImportOptions& options,
                                 std::function<void(std::string)> done) {
    if (const std::optional<std::string> refused = importRefusal(options)) {
        done(*refused);
        return;
    }
    isImporting = true;
    importCancel_ = std::make_shared<std::atomic<bool>>(false);
    const std::weak_ptr<MainQueue> queue = mainQueue_;
    std::thread{[queue, this, options, done = std::move(done), user = userDir, out = outDir,
                 dlc = defaultDlcDir, texts = l10n(), cancel = importCancel_,
                 hook = importItemHook] {
        ImportCopies copies = copyImportItems(options, user, out, dlc, texts, cancel.get(), hook);
        if (const auto alive = queue.lock()) {
            alive->post([this, options, done, copies = std::move(copies)] {
                isImporting = false;
                done(finishImport(options, copies));
            });
        }
    }}.detach();
}

void LauncherEngine::cancelImport() {
    if (*isImporting && importCancel_) {
        importCancel_->store(true);
    }
}

std::string LauncherEngine::finishImport(const ImportOptions& options, const ImportCopies& copies) {
    if (copies.error) {
        return *copies.error;
    }
    const std::vector<std::string>& parts = copies.parts;
    if (copies.importedDlcDir) {
        dlcDirPath = *copies.importedDlcDir;
    }

    // Only what the import replaced is read again: an import without the settings keeps the
    // window's settings, also those not saved yet. The settings file is read after launcher.json,
    // as at the start, so that its keys win.
    if (copies.configReplaced || copies.iniReplaced) {
        const std::optional<std::string> keptDlcDir =
            options.importDlcMode != DlcImportMode::none ? std::optional{*dlcDirPath}
                                                         : std::nullopt;
        const AppLanguage keptLanguage = *language;
        // Both imported files are read before anything is written: a language in the imported
        // launcher.json would otherwise save at once and overwrite the imported settings file's
        // keys.
        isBootstrapping = true;
        if (copies.configReplaced) {
            loadConfiguration();
        }
        loadIniIntoUI();
        isBootstrapping = false;
        language = keptLanguage;
        if (keptDlcDir && !keptDlcDir->empty()) {
            dlcDirPath = *keptDlcDir;
        }
    }
    saveConfiguration();
    refreshGameMetadataAndArt();
    refreshImageState();
    refreshDlcRecords();
    hasCustomPadMapping = itemExists(mappingFile);

    if (parts.empty()) {
        return l10n().t("No matching items were found to import.", "未找到可导入的数据项。",
                        "找不到可匯入的資料項目。");
    }
    std::string joined;
    for (const std::string& part : parts) {
        joined += (joined.empty() ? "" : ", ") + part;
    }
    return l10n().t("Successfully imported: ", "已成功导入：", "已成功匯入：") + joined +
           l10n().t(".", "。", "。");
}

} // namespace Launcher

/*
 * Judges from SDDL text whether accounts other than the system and the administrators could change
 * the install folder, and checks that its path leaves room for file names. Parse cuts a descriptor
 * into an owner and ACEs; JudgeFolderSddl and JudgeParentSddl filter these by a rights mask and by
 * IsTrusted, and CheckInstallFolder turns the first list that is not empty into an error. Parsing
 * leans towards refusal: an ACE with too few fields counts as full control for everyone, and so
 * does a missing DACL. Nothing is kept between calls.
 */
#include "core/service/install_folder.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

namespace zorvane {
namespace {

// Access rights, as Windows defines them for files and folders.
constexpr uint32_t kAddFile = 0x2;         // FILE_WRITE_DATA
constexpr uint32_t kAddSubfolder = 0x4;    // FILE_APPEND_DATA
constexpr uint32_t kDeleteChild = 0x40;    // FILE_DELETE_CHILD
constexpr uint32_t kDelete = 0x10000;      // DELETE
constexpr uint32_t kWriteDac = 0x40000;    // WRITE_DAC
constexpr uint32_t kWriteOwner = 0x80000;  // WRITE_OWNER
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericWrite = 0x40000000;

// Rights that let a holder change what a folder or its files hold.
constexpr uint32_t kChangesFolder = kAddFile | kAddSubfolder | kDeleteChild |
                                    kDelete | kWriteDac | kWriteOwner |
                                    kGenericAll | kGenericWrite;
// Rights on a parent that let a holder move the install folder away, or
// give itself that right.
constexpr uint32_t kMovesEntries =
    kDeleteChild | kWriteDac | kWriteOwner | kGenericAll;

struct RightName {
  std::string_view name;
  uint32_t mask;
};
// The same letters can mean something else in the SID field of an ACE: WD is WRITE_DAC here, but
// everyone as a SID. Masks overlap (DC and FW both hold 0x2), so they must be joined with OR and
// not added.
constexpr RightName kRightNames[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000},
    {"GX", 0x20000000}, {"RC", 0x20000},    {"SD", 0x10000},
    {"WD", 0x40000},    {"WO", 0x80000},    {"FA", 0x1f01ff},
    {"FR", 0x120089},   {"FW", 0x120116},   {"FX", 0x1200a0},
    {"KA", 0xf003f},    {"KR", 0x20019},    {"KW", 0x20006},
    {"KX", 0x20019},    {"CC", 0x1},        {"DC", 0x2},
    {"LC", 0x4},        {"SW", 0x8},        {"RP", 0x10},
    {"WP", 0x20},       {"DT", 0x40},       {"LO", 0x80},
    {"CR", 0x100},
};

// The rights of an ACE; all of them for a form not known here, so that an
// unreadable right is never taken for a harmless one.
uint32_t ParseRights(std::string_view text) {
  // A hexadecimal mask, such as 0x1200a9 for read and execute. A bare "0x" falls through to the
  // pairs below, where it is unknown and gives all rights.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint32_t mask = 0;
    for (char c : text.substr(2)) {
      int digit = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
      // A character that is no hexadecimal digit lands outside 0 to 15: 'g' gives 16 and ':' gives
      // -29.
      if (digit < 0 || digit > 15) return 0xffffffff;
      mask = mask * 16 + static_cast<uint32_t>(digit);
    }
    return mask;
  }
  // Tokens stand side by side without a separator, so a text of odd length cannot be cut into
  // pairs.
  if (text.size() % 2 != 0) return 0xffffffff;
  uint32_t mask = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view token = text.substr(i, 2);
    auto known =
        std::find_if(std::begin(kRightNames), std::end(kRightNames),
                     [&](const RightName& r) { return r.name == token; });
    if (known == std::end(kRightNames)) return 0xffffffff;
    // FRFW becomes 0x120089 | 0x120116 = 0x12019f.
    mask |= known->mask;
  }
  return mask;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values, which a plain char may hold; hence the cast through
  // unsigned char.
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// SIDs are compared as text, so each trusted account that has a two-letter alias is listed in both
// forms. `as_owner` withdraws the trust in CREATOR OWNER, which is a placeholder that only makes
// sense in an ACE.
bool IsTrusted(std::string_view sid, std::string_view installer,
               bool as_owner) {
  const std::string upper = Upper(sid);
  // The administrator who installs: already able to do all the service can.
  if (!installer.empty() && upper == Upper(installer)) return true;
  for (std::string_view trusted :
       {"SY", "S-1-5-18", "BA", "S-1-5-32-544",
        // NT SERVICE\TrustedInstaller, which owns the system's own folders.
        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
    if (upper == trusted) return true;
  }
  // CREATOR OWNER is replaced by whoever creates a file: LocalSystem, for
  // what the Core makes.
  return !as_owner && (upper == "CO" || upper == "S-1-3-0");
}

// One ACE, reduced to what the judges read. `allows` stays false for types that grant nothing, and
// `inherit_only` marks an entry that acts on children but not on the folder carrying it.
struct Ace {
  bool allows = false;
  bool inherit_only = false;
  uint32_t rights = 0;
  std::string sid;
};

// `present` is false without a D: part, and `null_dacl` marks a D: part that declares no access
// control. Both leave the folder open to everyone, whereas a DACL that is present with no ACEs
// grants nobody anything.
struct Dacl {
  bool present = false;
  bool null_dacl = false;
  bool is_protected = false;
  std::vector<Ace> aces;
};

struct Descriptor {
  std::string owner;
  Dacl dacl;
};

// Empty fields are kept, so positions hold: "A;;FA;;;BU" gives six parts with the SID at index 5.
// The parts are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (;;) {
    size_t at = text.find(sep, begin);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, at - begin));
    begin = at + 1;
  }
}

Ace ParseAce(std::string_view text) {
  Ace ace;
  std::vector<std::string_view> fields = Split(text, ';');
  if (fields.size() < 6) {
    // Unreadable: taken as anyone's full control.
    ace.allows = true;
    ace.rights = 0xffffffff;
    ace.sid = "WD";
    return ace;
  }
  const std::string type = Upper(fields[0]);
  // The plain, object and conditional forms of an allowing entry. With another type the judges
  // pass over the ACE.
  ace.allows = type == "A" || type == "OA" || type == "XA" || type == "ZA";
  const std::string flags = Upper(fields[1]);
  // Flags are read in steps of two because a search for "IO" would also hit across a boundary:
  // "CIOI" is CI and OI, yet holds those letters in the middle.
  for (size_t i = 0; i + 1 < flags.size(); i += 2) {
    if (flags.compare(i, 2, "IO") == 0) ace.inherit_only = true;
  }
  ace.rights = ParseRights(Upper(fields[2]));
  ace.sid = std::string(fields[5]);
  return ace;
}

// The part of `sddl` that follows "X:" at the top level (not inside an
// ACE), up to the next such marker.
std::optional<std::string_view> Section(std::string_view sddl, char marker) {
  // In "O:BAG:SYD:P(...)" the owner starts at index 2 and ends before the G at index 4, giving
  // "BA". An S that begins a SID is followed by '-' and not ':', so an owner such as S-1-5-18 does
  // not end its own section.
  int depth = 0;
  std::optional<size_t> begin;
  for (size_t i = 0; i < sddl.size(); ++i) {
    char c = sddl[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth != 0 || i + 1 >= sddl.size() || sddl[i + 1] != ':') continue;
    if (c != 'O' && c != 'G' && c != 'D' && c != 'S') continue;
    if (begin) return sddl.substr(*begin, i - *begin);
    if (c == marker) begin = i + 2;
  }
  if (begin) return sddl.substr(*begin);
  return std::nullopt;
}

Descriptor Parse(std::string_view sddl) {
  Descriptor d;
  if (auto owner = Section(sddl, 'O')) d.owner = std::string(*owner);
  std::optional<std::string_view> dacl = Section(sddl, 'D');
  if (!dacl) return d;
  d.dacl.present = true;
  size_t open = dacl->find('(');
  // What stands before the first ACE is the flags: "PAI" in "D:PAI(A;...)". With no ACE, `open` is
  // npos, the whole section is taken as flags and the loop below does not run.
  std::string flags = Upper(dacl->substr(0, open));
  d.dacl.null_dacl = flags.find("NO_ACCESS_CONTROL") != std::string::npos;
  d.dacl.is_protected = flags.find('P') != std::string::npos;
  int depth = 0;
  size_t begin = 0;
  for (size_t i = open == std::string_view::npos ? dacl->size() : open;
       i < dacl->size(); ++i) {
    if ((*dacl)[i] == '(') {
      // Only the outermost parentheses bound an ACE, so the parenthesised condition of a
      // conditional ACE stays within its entry.
      if (depth++ == 0) begin = i + 1;
    } else if ((*dacl)[i] == ')' && --depth == 0) {
      d.dacl.aces.push_back(ParseAce(dacl->substr(begin, i - begin)));
    }
  }
  return d;
}

// A linear search instead of a set keeps the SIDs in the order first seen, which is the order the
// error message shows.
void AddOnce(std::vector<std::string>& sids, const std::string& sid) {
  if (std::find(sids.begin(), sids.end(), sid) == sids.end()) {
    sids.push_back(sid);
  }
}

std::string JoinSids(const std::vector<std::string>& sids) {
  std::string out;
  for (const std::string& sid : sids) {
    if (!out.empty()) out += ", ";
    out += sid;
  }
  return out;
}

constexpr std::string_view kRepair =
    "install into a folder only they can change (such as one under Program "
    "Files), or run -m install -protect-folder to give this folder an ACL of "
    "its own that only they can change";

}  // namespace

FolderWriters JudgeFolderSddl(std::string_view sddl,
                              std::string_view installer) {
  FolderWriters writers;
  Descriptor d = Parse(sddl);
  if (!d.owner.empty() && !IsTrusted(d.owner, installer, /*as_owner=*/true)) {
    AddOnce(writers.others, d.owner);
  }
  // This comes after the owner check, so the result can name both an untrusted owner and "WD".
  if (!d.dacl.present || d.dacl.null_dacl) {
    AddOnce(writers.others, "WD");
    return writers;
  }
  writers.is_protected = d.dacl.is_protected;
  for (const Ace& ace : d.dacl.aces) {
    // `inherit_only` is deliberately not tested here, unlike in JudgeParentSddl, since such an
    // entry still reaches the files below. FR (0x120089) shares no bit with the mask and is
    // skipped; FW (0x120116) leaves 0x6 and counts.
    if (!ace.allows || (ace.rights & kChangesFolder) == 0) continue;
    if (IsTrusted(ace.sid, installer, /*as_owner=*/false)) continue;
    AddOnce(writers.others, ace.sid);
  }
  return writers;
}

std::vector<std::string> JudgeParentSddl(std::string_view sddl,
                                         std::string_view installer) {
  std::vector<std::string> others;
  Descriptor d = Parse(sddl);
  // Its owner may give itself any right on it.
  if (!d.owner.empty() && !IsTrusted(d.owner, installer, /*as_owner=*/true)) {
    AddOnce(others, d.owner);
  }
  if (!d.dacl.present || d.dacl.null_dacl) {
    AddOnce(others, "WD");
    return others;
  }
  for (const Ace& ace : d.dacl.aces) {
    // An inherit-only entry gives no right on the parent itself, so it says nothing about who may
    // rename what the parent holds.
    if (!ace.allows || ace.inherit_only) continue;
    // FW, which counts against the install folder, passes here: adding files beside that folder
    // does not move it. FA holds DELETE_CHILD (0x40) and is reported.
    if ((ace.rights & kMovesEntries) == 0) continue;
    if (IsTrusted(ace.sid, installer, /*as_owner=*/false)) continue;
    AddOnce(others, ace.sid);
  }
  return others;
}

// The folder itself is judged before its parents, and the first finding ends the check, so after a
// repair a later run may name another folder.
Error CheckInstallFolder(const FolderChainSecurity& chain) {
  FolderWriters writers = JudgeFolderSddl(chain.sddl, chain.installer_sid);
  if (!writers.others.empty()) {
    return Error::Msg("the folder " + chain.path +
                      " can be changed by others than SYSTEM and the "
                      "Administrators (" +
                      JoinSids(writers.others) +
                      "), who could then replace what the service runs as "
                      "LocalSystem: " +
                      std::string(kRepair));
  }
  // A protected folder keeps its ACL whatever changes above it, but it can
  // still be renamed away by whoever may delete what its parent holds.
  for (const auto& [path, sddl] : chain.parents) {
    std::vector<std::string> others =
        JudgeParentSddl(sddl, chain.installer_sid);
    if (others.empty()) continue;
    return Error::Msg("the folder " + path +
                      " lets others than SYSTEM and the Administrators (" +
                      JoinSids(others) + ") rename or delete " + chain.path +
                      " and put a folder of their own in its place: " +
                      "install into a folder only they can change (such as "
                      "one under Program Files)");
  }
  return {};
}

Error CheckBaseDirPathLength(std::string_view base_dir,
                             bool long_paths_enabled) {
  if (long_paths_enabled) return {};
  constexpr size_t kMaxPath = 259;  // MAX_PATH less its NUL
  // The 1 is the path separator. A base directory of 194 gives 194 + 1 + 64 = 259 and is accepted;
  // 195 gives 260 and is refused, which agrees with the limit the message prints.
  const size_t longest = base_dir.size() + 1 + kLongestCoreFileName;
  if (longest <= kMaxPath) return {};
  return Error::Msg(
      "the folder " + std::string(base_dir) + " is " +
      std::to_string(base_dir.size()) +
      " characters long: the names of the files the Core makes there could "
      "pass 259 characters, which this system does not allow while "
      "LongPathsEnabled is off; use a folder of at most " +
      std::to_string(kMaxPath - 1 - kLongestCoreFileName) +
      " characters, or turn LongPathsEnabled on");
}

}  // namespace zorvane

// The application file as the program writes it (ulvo_app.asc, a spool's NAME.asc): its layout
// for each role, read back into the answers, and written out again. Bytes in, answers out: no
// I/O, no conversion of the code page 437 text, nothing printed.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace appfile {

// The roles in the menu's order, the order of the spool's role words (spoolformat::kRoles).
enum class Role { Artist, Coder, Distro, Courier };
constexpr int kRoleCount = 4;

// The role's word in the spool's names and log: "artist", "coder", "distro", "courier".
const char* roleName(Role r);
std::optional<Role> roleNamed(std::string_view word);

// The answers, in the order the file holds them (the form asks the past affiliations before the
// current ones; the file has the current ones first).
enum Field {
    Handle,
    RealName,
    Acronym,
    City,
    Country,
    Age,
    Dob,
    Voice,
    Data,
    Bbsin,
    Current1,
    Current2,
    Past1,
    Past2,
    BoardName,
    BoardNumber,
    BoardNup,
    HowLong,
    Specialty,
    Reason1,
    Reason2,
    Reason3,
    kFieldCount
};

// The name of a field for scripts ("handle", "real_name", "board_nup_info", ...), the same for
// every role.
const char* fieldKey(Field f);

// The two kinds of labels in the file: an answer after its label on the label's line
// ("handle: zed"), or answers on lines of their own under a heading ("current affilz", then a
// line for each). For the board's three answers the heading is "bbs info:" and each answer has a
// label of its own on the line above it ("name", "number", "nup/info").
enum class LabelKind { Inline, UnderHeading };
LabelKind labelKind(Field f);
// The file's own words: the label of an inline answer ("how long arting"), the sub-label of a
// board answer ("nup/info"), "" for the other answers under a heading. Without ':'.
const char* fieldLabel(Role r, Field f);
// The heading a field stands under ("current distroz", "bbs info", "reasons to join"), or "".
const char* fieldHeading(Role r, Field f);

struct Application {
    Role role = Role::Artist;
    // Each answer as the form's read gave it: code page 437 bytes, with its newline ("\n") when
    // the read stopped at the end of a line; none when the line went on into the next answer (an
    // answer longer than its field) or standard input had ended.
    std::array<std::string, kFieldCount> raw;

    // The answer without its newline.
    std::string_view answer(Field f) const;
    // False when the board's three answers are all empty: the applicant said he has none.
    bool hasBoard() const;
};

// The largest file the program can write (every answer at its longest, and room to spare): a
// reader need not look at a larger file, which is no application.
constexpr size_t kMaxFileSize = 8192;

// Reads a file's bytes: the answers, or nothing when the bytes are not an application in the
// program's layout (another heading, a line end that is not CR LF, text the layout has no room
// for). likely: the role to try first (the one its spool name says), when known.
std::optional<Application> parse(std::string_view file, std::optional<Role> likely = std::nullopt);

// The file's bytes for the answers, as the program writes them: code page 437, CR LF line ends.
// form(*parse(f)) is f again for every file f that parse reads.
std::string form(const Application& a);

}  // namespace appfile

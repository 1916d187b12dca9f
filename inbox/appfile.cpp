// The application file's layout as data, one list of items per role (the words the program
// writes, and its answers with the limit of the read that took each), read by one matcher and
// written by one writer. No I/O; the bytes are code page 437 and are never converted here.
#include "appfile.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "spoolformat.h"

namespace appfile {

static_assert(kRoleCount == spoolformat::kRoleCount, "a role word for every role");

namespace {

// The heading every application opens with: the group's logo and the form's credits, as the
// program writes them (text-mode "\n", CR LF in the file).
constexpr std::string_view kHeading =
    "\n"
    "   \334\334\334\334   \334\334\334\334  \334\334\334\334   \334\334\334        "
    "\334\334\334      \334\334\334\334     \n "
    "  \333\333\333\333   \333\333\333\333  \333\333\333\333   \333\333\333\334      "
    "\334\333\333\333    \334\333\333\333\333\333\333\334   \n "
    "  \333\333\333\333   \333\333\333\333  \333\333\333\333    \333\333\333      \333\333\333 "
    "   \333\333\333\337\337\337\337\333\333\333  \n "
    "  \333\333\333\333   \333\333\333\333  \333\333\333\333    \337\333\333\333    "
    "\333\333\333\337   \333\333\333      \333\333\333 \n "
    "  \333\333\333\333   \333\333\333\333  \333\333\333\333     \337\333\333\334  "
    "\334\333\333\337    \333\333\333      \333\333\333 \n "
    "  \333\333\333\333   \333\333\333\333  \333\333\333\333      "
    "\333\333\333\334\334\333\333\333     \333\333\333      \333\333\333 \n "
    "  \333\333\333\333   \333\333\333\333  \333\333\333\333       \333\333\333\333\333\333    "
    "  \337\333\333\334    \334\333\333\337 \n "
    "  \333\333\333\333\334\334\334\333\333\333\333  \333\333\333\333       "
    "\337\333\333\333\333\337       \337\333\333\333\333\333\333\333\333\337  \n "
    "   \337\333\333\333\333\333\333\333\337   \333\333\333\333\333       \333\333\333\333     "
    "     \337\333\333\333\333\337    \n "
    "  "
    "\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334"
    "\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334  \337\334\337 "
    "\333\337\333  \n "
    "  \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 "
    "\337 \337            \n "
    "                                                   \n "
    "\n"
    "              the official application\n"
    "                       v.626          \n"
    "                 coded by: qz [ulvo]  \n"
    "                 arted by: vh [ulvo]  \n\n"
    "\n\n";

// One piece of the layout: words of the program's own, or an answer read with fgets' limit
// (at most limit - 1 bytes, "\n" included).
struct Item {
    std::string text;  // the words; empty for an answer
    int field = -1;    // the answer's Field; -1 for words
    int limit = 0;
};

Item words(std::string t) {
    return Item{std::move(t), -1, 0};
}
Item answer(Field f, int limit) {
    return Item{{}, f, limit};
}

// What differs between the roles' files: the affiliations' word, and the two role questions.
struct RoleWords {
    const char* affiliations;  // "affilz", or "distroz" for a distro site
    const char* howLong;       // the label of HowLong
    const char* specialty;     // the label of Specialty
};
constexpr RoleWords kRoleWords[kRoleCount] = {
    {"affilz", "how long arting", "specializing in"},  // artist
    {"affilz", "how long coding", "coding in"},        // coder
    {"distroz", "how long up", "nodes/storage"},       // distro
    {"affilz", "how long couriering", "networks"},     // courier
};

// The fields' names for scripts, in Field order.
constexpr const char* kKeys[kFieldCount] = {
    "handle",    "real_name",    "acronym",     "city",         "country",        "age",
    "dob",       "voice_number", "data_number", "years_bbsin",  "current_1",      "current_2",
    "past_1",    "past_2",       "board_name",  "board_number", "board_nup_info", "how_long",
    "specialty", "reason_1",     "reason_2",    "reason_3"};

// The layout of one role's file, after the heading (the program's info2file, item by item).
struct Layout {
    std::vector<Item> items;
};

Layout makeLayout(Role r) {
    const RoleWords& w = kRoleWords[static_cast<int>(r)];
    const std::string affiliations = std::string(" ") + w.affiliations + "\n\t\t";
    Layout l;
    l.items = {
        words("\t\thandle: "),
        answer(Handle, 30),
        words("\t\treal name: "),
        answer(RealName, 30),
        words("\t\tacronym: "),
        answer(Acronym, 30),
        words("\t\tcity: "),
        answer(City, 30),
        words("\t\tcountry: "),
        answer(Country, 30),
        words("\t\tage: "),
        answer(Age, 30),
        words("\t\tdob: "),
        answer(Dob, 15),
        words("\t\tvoice number: "),
        answer(Voice, 20),
        words("\t\tdata number: "),
        answer(Data, 30),
        words("\t\tyears bbsin': "),
        answer(Bbsin, 30),
        words("\t\tcurrent" + affiliations),
        answer(Current1, 32),
        words("\t\t"),
        answer(Current2, 32),
        words("\t\tpast" + affiliations),
        answer(Past1, 32),
        words("\t\t"),
        answer(Past2, 32),
        words("\n\t\tbbs info:\n\t\tname\n\t\t"),
        answer(BoardName, 32),
        words("\t\tnumber\n \t\t"),
        answer(BoardNumber, 32),
        words("\t\tnup/info\n \t\t"),
        answer(BoardNup, 32),
        words(std::string("\n\t\t") + w.howLong + ": "),
        answer(HowLong, 32),
        words(std::string("\t\t") + w.specialty + ": "),
        answer(Specialty, 32),
        words("\n\t\treasons to join\n\t\t"),
        answer(Reason1, 80),
        words("\t\t"),
        answer(Reason2, 80),
        words("\t\t"),
        answer(Reason3, 80),
    };
    return l;
}

const Layout& layout(Role r) {
    static const Layout layouts[kRoleCount] = {makeLayout(Role::Artist), makeLayout(Role::Coder),
                                               makeLayout(Role::Distro), makeLayout(Role::Courier)};
    return layouts[static_cast<int>(r)];
}

// The file's bytes as the program's text-mode stream took them: every CR LF one "\n". False when
// a CR stands alone or a LF has no CR before it: no text-mode stream wrote that.
bool textOf(std::string_view file, std::string* text) {
    text->clear();
    text->reserve(file.size());
    for (size_t at = 0; at < file.size();) {
        const size_t cr = file.find('\r', at);
        const std::string_view piece = file.substr(at, cr - at);
        if (piece.find('\n') != std::string_view::npos) return false;  // a LF without its CR
        text->append(piece);
        if (cr == std::string_view::npos) break;
        if (cr + 1 >= file.size() || file[cr + 1] != '\n') return false;  // a CR alone
        *text += '\n';
        at = cr + 2;
    }
    return true;
}

// Matches a role's layout against the text: each answer is what one fgets can have read there
// (up to and including a "\n", or a line cut at the limit, or a shorter piece when standard input
// ended), and the words must follow it. Several splits fit only when answers hold the layout's
// own words; a newline-ended answer is tried first, then the longest piece. Each (item, place)
// that failed once is remembered, so no file takes more than items x length x limit steps.
class Matcher {
  public:
    Matcher(const Layout& l, const std::string& text, Application* app)
        : items_(l.items), text_(text), app_(app) {}

    bool run(size_t at) { return match(0, at); }

  private:
    bool match(size_t item, size_t at) {
        if (item == items_.size()) return at == text_.size();
        const Item& it = items_[item];
        if (it.field < 0) {
            return text_.compare(at, it.text.size(), it.text) == 0 &&
                   match(item + 1, at + it.text.size());
        }
        if (failedBefore(item, at)) return false;
        const size_t left = text_.size() - at;
        const size_t most = std::min(static_cast<size_t>(it.limit - 1), left);
        const size_t newline = text_.find('\n', at);
        size_t longestPiece = most;  // the longest answer without a newline
        if (newline != std::string::npos && newline - at < most) {
            longestPiece = newline - at;
            if (tryAnswer(item, at, newline - at + 1)) return true;
        }
        for (size_t len = longestPiece + 1; len-- > 0;)
            if (tryAnswer(item, at, len)) return true;
        markFailed(item, at);
        return false;
    }

    bool tryAnswer(size_t item, size_t at, size_t len) {
        const Item& next = items_[item + 1 < items_.size() ? item + 1 : item];
        // The words after the answer, checked here before going deeper (the common case).
        if (item + 1 < items_.size() && next.field < 0 &&
            text_.compare(at + len, next.text.size(), next.text) != 0)
            return false;
        app_->raw[static_cast<size_t>(items_[item].field)].assign(text_, at, len);
        return match(item + 1, at + len);
    }

    bool failedBefore(size_t item, size_t at) const {
        return !failed_.empty() && failed_[item * (text_.size() + 1) + at];
    }
    void markFailed(size_t item, size_t at) {
        if (failed_.empty()) failed_.assign(items_.size() * (text_.size() + 1), false);
        failed_[item * (text_.size() + 1) + at] = true;
    }

    const std::vector<Item>& items_;
    const std::string& text_;
    Application* app_;
    std::vector<bool> failed_;  // made at the first failure: most files never need it
};

}  // namespace

const char* roleName(Role r) {
    return spoolformat::kRoles[static_cast<int>(r)];
}

std::optional<Role> roleNamed(std::string_view word) {
    const int i = spoolformat::roleIndex(word);
    return i < 0 ? std::nullopt : std::optional<Role>(static_cast<Role>(i));
}

const char* fieldKey(Field f) {
    return kKeys[f];
}

LabelKind labelKind(Field f) {
    switch (f) {
        case Current1:
        case Current2:
        case Past1:
        case Past2:
        case BoardName:
        case BoardNumber:
        case BoardNup:
        case Reason1:
        case Reason2:
        case Reason3:
            return LabelKind::UnderHeading;
        default:
            return LabelKind::Inline;
    }
}

const char* fieldLabel(Role r, Field f) {
    switch (f) {
        case Handle:
            return "handle";
        case RealName:
            return "real name";
        case Acronym:
            return "acronym";
        case City:
            return "city";
        case Country:
            return "country";
        case Age:
            return "age";
        case Dob:
            return "dob";
        case Voice:
            return "voice number";
        case Data:
            return "data number";
        case Bbsin:
            return "years bbsin'";
        case BoardName:
            return "name";
        case BoardNumber:
            return "number";
        case BoardNup:
            return "nup/info";
        case HowLong:
            return kRoleWords[static_cast<int>(r)].howLong;
        case Specialty:
            return kRoleWords[static_cast<int>(r)].specialty;
        default:
            return "";
    }
}

const char* fieldHeading(Role r, Field f) {
    const bool distro = r == Role::Distro;
    switch (f) {
        case Current1:
        case Current2:
            return distro ? "current distroz" : "current affilz";
        case Past1:
        case Past2:
            return distro ? "past distroz" : "past affilz";
        case BoardName:
        case BoardNumber:
        case BoardNup:
            return "bbs info";
        case Reason1:
        case Reason2:
        case Reason3:
            return "reasons to join";
        default:
            return "";
    }
}

std::string_view Application::answer(Field f) const {
    std::string_view a = raw[f];
    if (!a.empty() && a.back() == '\n') a.remove_suffix(1);
    return a;
}

bool Application::hasBoard() const {
    return !(raw[BoardName].empty() && raw[BoardNumber].empty() && raw[BoardNup].empty());
}

std::optional<Application> parse(std::string_view file, std::optional<Role> likely) {
    if (file.size() > kMaxFileSize) return std::nullopt;
    std::string text;
    if (!textOf(file, &text) || text.compare(0, kHeading.size(), kHeading) != 0)
        return std::nullopt;
    for (int i = -1; i < kRoleCount; ++i) {
        if (i < 0 && !likely) continue;
        if (i >= 0 && likely && static_cast<Role>(i) == *likely) continue;  // tried first
        Application app;
        app.role = i < 0 ? *likely : static_cast<Role>(i);
        if (Matcher(layout(app.role), text, &app).run(kHeading.size())) return app;
    }
    return std::nullopt;
}

std::string form(const Application& a) {
    std::string text(kHeading);
    for (const Item& it : layout(a.role).items)
        text += it.field < 0 ? it.text : a.raw[static_cast<size_t>(it.field)];
    std::string file;
    file.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') file += '\r';
        file += c;
    }
    return file;
}

}  // namespace appfile

// The documentation against what it describes: every option and exit status a command's --help
// prints (and each of its commands' --help) is in its man page, --version says the release, and
// Debian's mandoc finds nothing to say of any page; the guides show the examples the package
// ships as they are, and every link of the README and the guides reaches its file and heading.
// Runs the built commands; a command this build does not have is skipped, by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_paths.h"

extern char** environ;

namespace {

using testpaths::fs::path;

// What a command printed and how it ended.
struct Ran {
    std::string out;
    int status = -1;  // the exit status, or -1 when it did not exit
};

Ran runCapturing(const std::vector<std::string>& argv) {
    Ran r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int ws = 0;
    if (err == 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    return r;
}

// A command, where the build puts it, its page, and the commands of its own that have a --help.
struct Command {
    const char* name;
    const char* built;  // under the build folder
    const char* page;   // under man/
    std::vector<const char*> commands;
};

const Command kCommands[] = {
    {"ulvo_app", "app/ulvo_app", "ulvo_app.1", {}},
    {"ulvo_inbox",
     "app/ulvo_inbox",
     "ulvo_inbox.1",
     {"list", "show", "done", "undone", "check", "watch"}},
    {"ulvo_inbox_mail", "app/ulvo_inbox_mail", "ulvo_inbox_mail.1", {}},
    {"ovrtool", "app/ovrtool", "ovrtool.1", {"check", "show", "dump", "build"}},
    {"ulvo_web", "app/ulvo_web", "ulvo_web.8", {}},
};

void PrintTo(const Command& c, std::ostream* os) {
    *os << c.name;
}

// The options a help text names: --word and -x, where they start a word.
std::set<std::string> optionsIn(const std::string& help) {
    std::set<std::string> found;
    static const std::regex option(R"((^|[\s\[(|,=])(--?[a-z][a-z0-9-]*))");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[2].str());
    return found;
}

// The exit statuses a help text lists: the numbers that start an item after "Exit status".
std::set<std::string> statusesIn(const std::string& help) {
    std::set<std::string> found;
    const size_t at = help.find("xit status");
    if (at == std::string::npos) return found;
    const std::string part = help.substr(at, help.find("\n\n", at) - at);
    static const std::regex status(R"((^|[\s:;,])([0-9]{1,3}) [a-z])");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), status);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[2].str());
    return found;
}

// What a page documents, read from its mdoc macros: the options (each word after Fl up to the
// next macro, as `.Op Fl -json | -ids`), the commands (Cm), the statuses (It in EXIT STATUS) and
// the pages it refers to (Xr).
struct Page {
    std::set<std::string> options, commands, statuses, references;
};

Page readPage(const std::string& text) {
    Page p;
    std::istringstream in(text);
    std::string section;
    static const std::regex macroName("[A-Z][a-z][a-z]?");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '.') continue;
        std::istringstream words(line.substr(1));
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.empty()) continue;
        if (w[0] == "Sh") {
            section.clear();
            for (size_t i = 1; i < w.size(); ++i)
                section += (i > 1 ? " " : "") + w[i];
        }
        if (section == "EXIT STATUS" && w[0] == "It" && w.size() > 1) p.statuses.insert(w[1]);
        for (size_t i = 0; i < w.size(); ++i) {
            if (w[i] == "Xr" && i + 2 < w.size()) p.references.insert(w[i + 1] + "." + w[i + 2]);
            if (w[i] != "Fl" && w[i] != "Cm") continue;
            for (size_t j = i + 1; j < w.size() && !std::regex_match(w[j], macroName); ++j) {
                if (w[j] == "|" || w[j] == "," || w[j] == "...") continue;
                (w[i] == "Fl" ? p.options : p.commands).insert(w[i] == "Fl" ? "-" + w[j] : w[j]);
            }
        }
    }
    return p;
}

class ManPage : public ::testing::TestWithParam<Command> {};

// Every option and exit status of the command's --help, and of each of its commands' --help, is
// in its page, each command of its own is; --version prints the name and the release.
TEST_P(ManPage, SaysWhatHelpSays) {
    const Command& c = GetParam();
    const path program = testpaths::binaryDir() / c.built;
    if (access(program.c_str(), X_OK) != 0)
        GTEST_SKIP() << c.name << " is not built in this tree yet (" << program << "): its page "
                     << c.page << " is not checked against it";
    const Page page = readPage(testpaths::slurp(testpaths::sourceDir() / "man" / c.page));
    std::vector<std::pair<std::string, Ran>> helps = {
        {"--help", runCapturing({program, "--help"})}};
    for (const char* sub : c.commands) {
        helps.push_back({std::string(sub) + " --help", runCapturing({program, sub, "--help"})});
        EXPECT_TRUE(page.commands.count(sub)) << c.page << " has no Cm " << sub;
    }
    for (const auto& [asked, ran] : helps) {
        EXPECT_EQ(ran.status, 0) << c.name << " " << asked << ":\n" << ran.out;
        for (const std::string& o : optionsIn(ran.out))
            EXPECT_TRUE(page.options.count(o)) << c.page << " does not document " << o << ", which "
                                               << c.name << " " << asked << " prints:\n"
                                               << ran.out;
        for (const std::string& s : statusesIn(ran.out))
            EXPECT_TRUE(page.statuses.count(s)) << c.page << "'s EXIT STATUS lacks " << s
                                                << ", which " << c.name << " " << asked << " lists";
    }
    const Ran version = runCapturing({program, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(c.name) + " " ULVO_VERSION "\n");
}

// mandoc -Tlint says nothing of the page. What it says of a page outside this project that the
// machine lacks (a reference to msmtp(1) without msmtp) depends on the machine, not on the page,
// and is left out; a reference to a page of ours must name one that is here.
TEST_P(ManPage, MandocFindsNothingToSay) {
    const Command& c = GetParam();
    if (access("/usr/bin/mandoc", X_OK) != 0)
        GTEST_SKIP() << "needs Debian's mandoc (.ci/run installs it)";
    const path page = testpaths::sourceDir() / "man" / c.page;
    const Ran lint = runCapturing({"/usr/bin/mandoc", "-Tlint", page});
    std::istringstream said(lint.out);
    for (std::string line; std::getline(said, line);) {
        if (line.find("referenced manual not found") != std::string::npos ||
            line.find("mandoc.db") != std::string::npos)
            continue;
        ADD_FAILURE() << line;
    }
    for (const std::string& ref : readPage(testpaths::slurp(page)).references) {
        if (ref.rfind("ulvo", 0) != 0 && ref.rfind("ovrtool", 0) != 0) continue;
        EXPECT_TRUE(testpaths::fs::exists(testpaths::sourceDir() / "man" / ref))
            << c.page << " refers to " << ref << ", which is not in man/";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, ManPage, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// Each example the package ships, and the guide that shows it whole in a code block (from its
// first line that is not a comment, for the ssh block, which the guide introduces itself).
TEST(Guides, ShowTheExamplesAsShipped) {
    const struct {
        const char* guide;
        const char* example;
        bool fromFirstSetting;
    } cases[] = {
        {"ssh.md", "sshd-ulvo_app.conf", true},
        {"web.md", "nginx-ulvo_app.conf", false},
    };
    for (const auto& c : cases) {
        std::string example =
            testpaths::slurp(testpaths::sourceDir() / "docs" / "examples" / c.example);
        if (c.fromFirstSetting) {
            size_t at = 0;
            while (at < example.size() && example[at] == '#')
                at = example.find('\n', at) + 1;
            example = example.substr(at);
        }
        const std::string guide = testpaths::slurp(testpaths::sourceDir() / "docs" / c.guide);
        const size_t at = guide.find(example);
        EXPECT_TRUE(at != std::string::npos && guide.compare(at + example.size(), 3, "```") == 0)
            << "docs/" << c.guide << " does not show docs/examples/" << c.example
            << " whole, as one code block";
    }
}

// A heading's anchor as the repository's web view makes it: lower case, spaces to hyphens, only
// letters, digits, hyphens and underscores kept.
std::string anchorOf(const std::string& heading) {
    std::string a;
    for (const char ch : heading) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_')
            a += static_cast<char>(std::tolower(c));
        else if (c == ' ')
            a += '-';
    }
    return a;
}

std::set<std::string> anchorsIn(const std::string& markdown) {
    std::set<std::string> anchors;
    std::istringstream in(markdown);
    bool code = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) code = !code;
        if (code || line.empty() || line[0] != '#') continue;
        const size_t text = line.find_first_not_of('#');
        if (text != std::string::npos && line[text] == ' ')
            anchors.insert(anchorOf(line.substr(text + 1)));
    }
    return anchors;
}

// Every relative link of the README and the guides: its file exists, and its #anchor is a
// heading of that file (of the same file for a bare #anchor).
TEST(Guides, EveryLinkReachesItsFileAndHeading) {
    std::vector<path> documents = {testpaths::sourceDir() / "README.md"};
    for (const auto& e : testpaths::fs::directory_iterator(testpaths::sourceDir() / "docs"))
        if (e.path().extension() == ".md") documents.push_back(e.path());
    static const std::regex link(R"(\]\(([^)\s]+)\))");
    for (const path& doc : documents) {
        const std::string text = testpaths::slurp(doc);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link);
             it != std::sregex_iterator(); ++it) {
            const std::string target = (*it)[1].str();
            if (target.find("://") != std::string::npos) continue;
            const size_t hash = target.find('#');
            const std::string file = target.substr(0, hash);
            const path to = file.empty() ? doc : doc.parent_path() / file;
            if (!testpaths::fs::exists(to)) {
                ADD_FAILURE() << doc.filename() << " links to " << target << ": no such file";
                continue;
            }
            if (hash == std::string::npos || to.extension() != ".md") continue;
            EXPECT_TRUE(anchorsIn(testpaths::slurp(to)).count(target.substr(hash + 1)))
                << doc.filename() << " links to " << target << ": no such heading";
        }
    }
}

}  // namespace

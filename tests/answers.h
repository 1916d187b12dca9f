// The answers of the hand-written fixtures (tests/fixtures/*.asc), in the order the forms ask, and
// the keys that type them: one copy for the tests and the benchmarks. Data and the keys made of
// it; nothing runs or reads here.
#pragma once

#include <string>
#include <vector>

namespace answers {

inline const std::string kEnter = "\r";
inline const std::vector<std::string> kFirst = {
    "zed",           "zed zedson",   "zz",           "akron",   "usa",           "17",
    "03/04/77",      "216-555-0100", "216-555-0199", "4 years", "old group one", "old group two",
    "now group one", "now group two"};
inline const std::vector<std::string> kBoard = {"the dark side", "216-555-0123", "ulvo rulez"};
inline const std::vector<std::string> kLast = {"3 years", "ansi and ascii", "the best art",
                                               "the best people", "the best whq"};

// Each answer typed and ended with Enter.
inline std::string lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v)
        s += a + kEnter;
    return s;
}

// A whole form: answers, the board key (and the board's answers if asked), the last answers.
inline std::string form(char boardKey, bool boardAsked) {
    return lines(kFirst) + boardKey + (boardAsked ? lines(kBoard) : "") + lines(kLast);
}

// A whole application as typed at the menu: the role's key, the key that goes on to the form,
// the form with a board ('y'), and 'y' to the question: the fixture of the role, stored.
inline std::string application(char role) {
    return std::string(1, role) + kEnter + form('y', true) + "y";
}

}  // namespace answers

// A task's database list: "*" for all user databases, "-name" leaving one out,
// plain names as written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasks/DatabaseList.h"

namespace {

std::vector<AnsiString> Ansi(const std::vector<std::string>& names) {
    std::vector<AnsiString> out;
    for (const std::string& n : names) out.push_back(Utf8ToAnsi(n));
    return out;
}

struct TExpandCase {
    const char* Name;
    std::string List;
    std::vector<std::string> Expected;
};

// The server's user databases, as the cycle finds them (name order).
const std::vector<std::string> UserDatabases = {"Accounts", "pubs", "tempdata", "销售库"};

const TExpandCase ExpandCases[] = {
    {"PlainNamesAsWritten", "pubs, northwind,pubs,,x", {"pubs", "northwind", "pubs", "", "x"}},
    {"AllUserDatabases", "*", {"Accounts", "pubs", "tempdata", "销售库"}},
    {"ExclusionsLeaveThemOut", "*, -tempdata, -销售库", {"Accounts", "pubs"}},
    {"ExclusionIgnoresLetterCase", "*,-PUBS", {"Accounts", "tempdata", "销售库"}},
    {"ExcludedNameNotOnTheServer", "*, -gone", {"Accounts", "pubs", "tempdata", "销售库"}},
    {"NamesWrittenKeepTheirPlace", "pubs, *, other", {"pubs", "Accounts", "tempdata", "销售库", "other"}},
    {"NameWrittenAfterTheStarIsNotTakenTwice", "*, Pubs", {"Accounts", "tempdata", "销售库", "Pubs"}},
    {"TwoStarsAddEachDatabaseOnce", "*, *", {"Accounts", "pubs", "tempdata", "销售库"}},
    {"ExclusionDoesNotDropAWrittenName", "*, -pubs, pubs", {"Accounts", "tempdata", "销售库", "pubs"}},
};

class DatabaseListExpansion : public testing::TestWithParam<TExpandCase> {};

TEST_P(DatabaseListExpansion, GivesTheDatabasesOfTheCycle) {
    const TExpandCase& c = GetParam();
    const auto entries = ParseDatabaseList(Utf8ToAnsi(c.List));
    EXPECT_EQ(ExpandDatabaseList(entries, Ansi(UserDatabases)), Ansi(c.Expected));
    EXPECT_EQ(DatabaseListFault(Utf8ToAnsi(c.List)), "");
}

INSTANTIATE_TEST_SUITE_P(DatabaseList, DatabaseListExpansion, testing::ValuesIn(ExpandCases),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST(DatabaseList, EntriesAreTrimmedAndKnowTheirKind) {
    using K = TDatabaseEntry::TKind;
    EXPECT_EQ(ParseDatabaseList(" * ,\t- tempdata ,pubs,-x-y"),
              (std::vector<TDatabaseEntry>{{K::AllUser, ""}, {K::Exclude, "tempdata"}, {K::Name, "pubs"},
                                           {K::Exclude, "x-y"}}));
    EXPECT_TRUE(ListsAllUserDatabases(ParseDatabaseList("pubs,*")));
    EXPECT_FALSE(ListsAllUserDatabases(ParseDatabaseList("pubs,a*b,**")));
}

struct TFaultCase {
    const char* Name;
    std::string List;
    std::string Fault; // UTF-8, "" when the list is usable
};

const TFaultCase FaultCases[] = {
    {"ExclusionWithoutStar", "pubs,-tempdata", "待备份数据库 中的 \"-tempdata\" 只能写在 \"*\"(全部用户数据库) 之后"},
    {"ExclusionBeforeStar", "-销售库,*", "待备份数据库 中的 \"-销售库\" 只能写在 \"*\"(全部用户数据库) 之后"},
    {"MinusAlone", "*,-", "待备份数据库 中的 \"-\" 后面缺少数据库名"},
    {"MinusAndBlanks", "*, -  , pubs", "待备份数据库 中的 \"-\" 后面缺少数据库名"},
    {"StarInsideANameIsAName", "a*b", ""},
    {"EmptyList", "", ""},
};

class DatabaseListFaults : public testing::TestWithParam<TFaultCase> {};

TEST_P(DatabaseListFaults, NameWhatIsWrong) {
    EXPECT_EQ(AnsiToUtf8(DatabaseListFault(Utf8ToAnsi(GetParam().List))), GetParam().Fault);
}

INSTANTIATE_TEST_SUITE_P(DatabaseList, DatabaseListFaults, testing::ValuesIn(FaultCases),
                         [](const auto& test) { return std::string(test.param.Name); });

} // namespace

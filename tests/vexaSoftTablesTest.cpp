/* The registrar generated from vexaSoft.dbd, table by table, against the composition the
 * application is meant to have: every entry expected, each in its place, none missing. */
#include <gtest/gtest.h>

#include "registrarTables.h"

namespace {

using namespace registrarTables;

const TableCase tableCases[] = {
    {"record types", soft::recordTypes, recordTypesOf},
    {"device supports", flatten(soft::deviceGroups), devicesOf},
    {"drivers", soft::drivers, driversOf},
    {"registrars", soft::registrars, registrarsOf},
    {"functions", soft::functions, functionsOf},
    {"shell variables", soft::variables, variablesOf},
};

class VexaSoftTables : public testing::TestWithParam<TableCase> {};

TEST_P(VexaSoftTables, PresentEntriesAreExpectedAndInOrder)
{
    const std::string src = readSource(VEXA_SOFT_REGISTRAR);
    ASSERT_FALSE(src.empty()) << "cannot read " VEXA_SOFT_REGISTRAR;
    expectTable(GetParam(), src);
}

INSTANTIATE_TEST_SUITE_P(, VexaSoftTables, testing::ValuesIn(tableCases), caseName);

} // namespace

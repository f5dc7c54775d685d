/*
 * Checks that SourceLocation::current() gives the line, file and function of the place it is
 * called, both in a constant expression and at run time, and that a Fault keeps its message and
 * the location of the code that constructs it.
 */
#include "common/fault.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/source_location.h"

namespace veltar {
namespace {

constexpr SourceLocation kHere = SourceLocation::current();
static_assert(kHere.line() == __LINE__ - 1);

// Must stay three lines below kHere, because the fault's expected line is computed from kHere's
// line.
void throw_fault(const char* message) { throw Fault(message); }

TEST(SourceLocation, CurrentIsWhereItIsCalled) {
  const SourceLocation where = SourceLocation::current();
  EXPECT_EQ(where.line(), static_cast<std::uint_least32_t>(__LINE__ - 1));
  EXPECT_TRUE(std::string_view(where.file_name()).ends_with("fault_test.cc"));
  EXPECT_NE(std::string_view(where.function_name()).find("TestBody"), std::string_view::npos);
}

TEST(Fault, TakesTheThrowersLocation) {
  try {
    throw_fault("broken");
    FAIL() << "no fault thrown";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.message(), "broken");
    EXPECT_STREQ(fault.what(), "broken");
    EXPECT_EQ(fault.where().line(), static_cast<std::uint_least32_t>(kHere.line() + 3));
    EXPECT_TRUE(std::string_view(fault.where().file_name()).ends_with("fault_test.cc"));
    EXPECT_STREQ(fault.where().function_name(), "throw_fault");
  }
}

TEST(Fault, EmptyMessageStaysEmpty) {
  const Fault fault("");
  EXPECT_EQ(fault.message(), std::string());
}

}  // namespace
}  // namespace veltar

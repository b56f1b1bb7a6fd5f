// One main for every test binary. After each test the test's own thread
// must hold no spin lock and be back at PASSIVE_LEVEL, as a driver thread
// must be when it returns.
#include "platform/harness/harness.h"

#include <gtest/gtest.h>

namespace {

class ThreadCleanListener : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override
    {
        std::string where = std::string(info.test_suite_name()) + "." + info.name();
        platform::verify_thread_clean(where.c_str());
    }
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    testing::UnitTest::GetInstance()->listeners().Append(new ThreadCleanListener);
    return RUN_ALL_TESTS();
}

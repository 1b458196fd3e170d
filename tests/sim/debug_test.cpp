// Kernel debug output: exactly the text written, in log/debug.log.

#include <gtest/gtest.h>

#include <string>

#include "ce.h"
#include "core/runtime.h"
#include "support/module_fixture.h"

namespace {

using DebugOutput = tessaro_test::ModuleTest;

TEST_F(DebugOutput, AppendsExactlyTheTextWritten) {
    OutputDebugStringW(u"RTC Time restored\r\n");
    OutputDebugStringW(u"no line end");
    OutputDebugStringW(u"");
    OutputDebugStringW(u" more\n");
    EXPECT_EQ(log("debug.log"), "RTC Time restored\r\nno line end more\n");
}

TEST_F(DebugOutput, WideTextBecomesUtf8) {
    OutputDebugStringW(u"Gr\u00FC\u00DFe \u20AC \U0001F600\r\n");
    EXPECT_EQ(log("debug.log"),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC \xF0\x9F\x98\x80\r\n");
}

TEST_F(DebugOutput, NullWritesNothing) {
    OutputDebugStringW(nullptr);
    NKDbgPrintfW(nullptr);
    EXPECT_EQ(log("debug.log"), "");
}

TEST_F(DebugOutput, NKDbgPrintfFormatsWithTheWideConventions) {
    NKDbgPrintfW(u"Found %s\r\n", u"\\Storage Card\\AutoRun\\tester.exe");
    NKDbgPrintfW(u"%S: %d blocks, status 0x%08X%%", "nand", 4096, 0xC0u);
    NKDbgPrintfW(u"[%-4s|%3c]", u"ab", u'z');
    EXPECT_EQ(log("debug.log"),
              "Found \\Storage Card\\AutoRun\\tester.exe\r\n"
              "nand: 4096 blocks, status 0x000000C0%"
              "[ab  |  z]");
}

TEST_F(DebugOutput, LogOnlyUnlessVerbose) {
    testing::internal::CaptureStderr();
    OutputDebugStringW(u"quiet\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    sim::os::process_info().verbose = true;
    testing::internal::CaptureStderr();
    OutputDebugStringW(u"loud\r\n");
    NKDbgPrintfW(u"n=%u\r\n", 3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "loud\r\nn=3\r\n");
    EXPECT_EQ(log("debug.log"), "quiet\r\nloud\r\nn=3\r\n");
}

TEST_F(DebugOutput, WithoutModuleGoesToStandardError) {
    sim::detach_module();
    testing::internal::CaptureStderr();
    OutputDebugStringW(u"detached\r\n");
    NKDbgPrintfW(u"%d\r\n", -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "detached\r\n-1\r\n");
}

}  // namespace

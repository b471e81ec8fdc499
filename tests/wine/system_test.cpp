/*
 * Checks the host's system information, environment and file services against Windows itself,
 * mostly by setting something up through the raw API and reading it back through the interface.
 * Strings cross between UTF-16 on the API side and UTF-8 on the interface side, so several tests
 * use Cyrillic text. The file tests share a per-process folder under the temporary directory.
 * Those that inspect access lists check contents first and skip the rest under Wine.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "app/service/data_folder.h"
#include "base/files.h"
#include "base/utf16_win32.h"
#include "platform/host.h"
#include "platform/win32/sys_info.h"
#include "test_support.h"

namespace dorv::plat {
namespace {

TEST(WinSysInfo, ReportsTheTrueVersionAndNames) {
  auto v = host().sysInfo->osVersion();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_GE(v->major, 6u);
  EXPECT_GT(v->build, 0u);
  EXPECT_FALSE(host().sysInfo->hostName()->empty());
  EXPECT_LT(host().sysInfo->bootTimeUnix(), std::time(nullptr));
  EXPECT_GT(host().sysInfo->selfStats().heapBytes, 0u);
}

// A claim is given to every session on a workstation only: an edition that cannot be read is
// not taken for one.
TEST(WinSysInfo, OnlyAnEditionReadAsAWorkstationIsOne) {
  using Reader = win32::WinSysInfo::VersionReader;
  // The version reader is passed in, so each product type and a failed read can be tried on one
  // machine.
  const std::pair<Reader, bool> cases[] = {
      {[]() -> Result<OSVERSIONINFOEXW> { return Error::make("RtlGetVersion failed"); }, false},
      {[]() -> Result<OSVERSIONINFOEXW> { return OSVERSIONINFOEXW{.wProductType = VER_NT_SERVER}; },
       false},
      {[]() -> Result<OSVERSIONINFOEXW> {
         // A domain controller has its own product type, so testing merely for "not VER_NT_SERVER"
         // would wrongly count it as a workstation.
         return OSVERSIONINFOEXW{.wProductType = VER_NT_DOMAIN_CONTROLLER};
       },
       false},
      {[]() -> Result<OSVERSIONINFOEXW> {
         return OSVERSIONINFOEXW{.wProductType = VER_NT_WORKSTATION};
       },
       true},
  };
  for (const auto& [reader, workstation] : cases)
    EXPECT_EQ(win32::WinSysInfo(reader).isWorkstation(), workstation);
}

TEST(WinSysInfo, FileVersionsComeFromTheVersionResource) {
  wchar_t system[MAX_PATH];
  // The returned length leaves out the terminating null, so the view over n characters is exactly
  // the path.
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  auto version = host().sysInfo->fileVersion(narrow(std::wstring_view(system, n)) + "\\kernel32.dll");
  ASSERT_TRUE(version) << version.error().message();
  // Three dots mean four numbers, as in 10.0.19041.1.
  EXPECT_EQ(std::count(version->begin(), version->end(), '.'), 3);
  EXPECT_FALSE(host().sysInfo->fileVersion("C:\\no\\such.dll"));
}

TEST(WinSysInfo, NamedMutexesAreSeenWhileTheyExist) {
  std::wstring name = L"Local\\DORV-test-mutex-" + std::to_wstring(::GetCurrentProcessId());
  EXPECT_FALSE(host().sysInfo->namedMutexExists(narrow(name)));
  // The mutex object, and with it the name, lasts only while a handle is open, so m is held across
  // the check.
  HANDLE m = ::CreateMutexW(nullptr, FALSE, name.c_str());
  EXPECT_TRUE(host().sysInfo->namedMutexExists(narrow(name)));
  ::CloseHandle(m);
}

TEST(WinSysInfo, OemBytesDecodeThroughTheOemCodePage) {
  // Plain ASCII is the same in every OEM code page; 0xB0 is a box-drawing shade in 437 and 866.
  EXPECT_EQ(host().sysInfo->decodeOem("netsh: ok\r\n"), "netsh: ok\r\n");
  if (::GetOEMCP() == 437 || ::GetOEMCP() == 866) {
    // The shade is U+2591, which is E2 96 91 in UTF-8.
    EXPECT_EQ(host().sysInfo->decodeOem("\xB0"), "\xE2\x96\x91");
  }
}

TEST(WinEnv, ReadsVariablesAndKnowsItsOwnProgram) {
  ::SetEnvironmentVariableW(L"DORV_TEST_VALUE", L"\x0444\x043B\x0435\x0448\x043A\x0430");
  EXPECT_EQ(host().env->getenv("DORV_TEST_VALUE"), "флешка");
  ::SetEnvironmentVariableW(L"DORV_TEST_VALUE", L"");
  // A variable set to nothing must stay distinct from one that is not set; passing a null value
  // below removes it.
  EXPECT_EQ(host().env->getenv("DORV_TEST_VALUE"), "");
  ::SetEnvironmentVariableW(L"DORV_TEST_VALUE", nullptr);
  EXPECT_EQ(host().env->getenv("DORV_TEST_VALUE"), std::nullopt);
  auto self = host().env->exePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->ends_with("test_win32.exe")) << *self;
  // Callers append "\\name" themselves, as SetUp of the file tests does, so the folder must come
  // without a trailing separator.
  EXPECT_NE(host().env->tempDir().back(), '\\');
}

class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = host().env->tempDir() + "\\dorv-files-" + std::to_string(::GetCurrentProcessId());
    std::error_code ignored;
    std::filesystem::remove_all(widen(dir_), ignored);  // process ids come back
    ASSERT_FALSE(createDirectories(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(widen(dir_), ignored);
  }
  std::string dir_;
};

// The access list Windows keeps for the file, as SDDL.
std::string daclOf(const std::string& path) {
  // Windows allocates both the descriptor and the text, and each is released with LocalFree, which
  // accepts null. A failure yields an empty string, which no "D:P" check in the tests accepts.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "";
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
  std::string out = text ? narrow(text) : "";
  ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

TEST_F(WinFiles, WriteSddlGivesTheFileItsAccessList) {
  std::string p = dir_ + "\\machine.json";
  ASSERT_FALSE(writeSDDL(p, "old", kPrivateSddl));
  // The second write has to replace an existing file, not just create one.
  ASSERT_FALSE(writeSDDL(p, "new", kPrivateSddl));
  EXPECT_EQ(*readFile(p), "new");
  // A single entry shows that no temporary file was left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(widen(dir_)), {}), 1);
  if (testing::underWine()) GTEST_SKIP() << "Wine does not keep the access list a file is created with";
  std::string dacl = daclOf(p);
  // Allow, full file access, for SYSTEM; the next line looks for the same for the Administrators
  // group.
  EXPECT_NE(dacl.find("(A;;FA;;;SY)"), std::string::npos) << dacl;
  EXPECT_NE(dacl.find("(A;;FA;;;BA)"), std::string::npos) << dacl;
  // P marks the list as protected, so entries of the parent folder are not inherited. rfind with
  // position 0 tests only the start of the string.
  EXPECT_EQ(dacl.rfind("D:P", 0), 0u) << dacl;
}

TEST_F(WinFiles, MissingFilesAreNotExistAndUnicodeNamesWork) {
  EXPECT_TRUE(readFile(dir_ + "\\absent").error().is(kNotExist));
  // Windows has separate errors for a missing file and a missing folder on the way to it; both
  // must map to kNotExist.
  EXPECT_TRUE(readFile(dir_ + "\\no\\such\\folder").error().is(kNotExist));
  // Removing a file that is already absent counts as success.
  EXPECT_FALSE(removeFile(dir_ + "\\absent"));
  std::string p = dir_ + "\\флешка.txt";
  ASSERT_FALSE(writeAtomic(p, "data"));
  EXPECT_TRUE(fileExists(p));
  EXPECT_EQ(*readFile(p), "data");
  ASSERT_FALSE(removeFile(p));
  EXPECT_FALSE(fileExists(p));
}

TEST_F(WinFiles, OwnerInfoSeesFoldersAndFiles) {
  auto info = host().files->ownerInfo(dir_);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->exists);
  EXPECT_TRUE(info->isDir);
  EXPECT_FALSE(info->isReparse);
  // Made by this process, so owned by its account (under Wine, Wine's one user owns everything).
  EXPECT_TRUE(info->ownerTrusted);
  // An absent path is a successful answer with exists false, not an error.
  EXPECT_FALSE(host().files->ownerInfo(dir_ + "\\absent")->exists);
}

// The service's data folder, once prepared: kept where it is, and users may read it but not
// write to it, whatever its access list was.
TEST_F(WinFiles, ThePreparedDataFolderIsKeptAndClosedToUsersWrites) {
  const std::string data = dir_ + "\\DORV";
  ASSERT_FALSE(createDirectories(data));
  // Starts from the worst case: the Users group has full control, and OICI passes that on to files
  // and folders created inside.
  ASSERT_FALSE(host().files->applySddl(data, "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)"));
  ASSERT_FALSE(writeAtomic(data + "\\agent.json", "{}"));
  app::prepareDataDir(data);
  auto kept = readFile(data + "\\agent.json");
  ASSERT_TRUE(kept) << "moved aside: " << kept.error().message();
  EXPECT_EQ(*kept, "{}");
  // Still one entry in the parent, so the folder was not renamed and replaced by a fresh one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(widen(dir_)), {}), 1);
  if (testing::underWine()) GTEST_SKIP() << "Wine keeps no access list for a folder";
  std::string dacl = daclOf(data);
  EXPECT_EQ(dacl.rfind("D:P", 0), 0u) << dacl;
  // 0x1200a9 is read and execute: read data, read attributes, execute and the standard read
  // rights, with no write bit among them.
  EXPECT_NE(dacl.find("(A;OICI;0x1200a9;;;BU)"), std::string::npos) << dacl;
  EXPECT_EQ(dacl.find("(A;OICI;FA;;;BU)"), std::string::npos) << dacl;
}

}  // namespace
}  // namespace dorv::plat

// What the portable code relies on from the platform seam, checked the same way against the simulated desktop and
// against Windows itself (under Wine).

#include "base/output.hpp"
#include "base/text.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"
#include "platform/registry.hpp"
#include "platform/screens.hpp"
#include "platform/seal.hpp"
#include "platform/std_streams.hpp"
#include "platform/system_info.hpp"

#include "support/files.hpp"
#include "../support/wine.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace quill::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::filesystem::path fresh_folder(const std::string& name) {
    auto dir = temp_folder() / ("quill-contract-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

using ::quill::test::read_all;

TEST(Screens, TheDisplayHasAMonitorAndThePointerIsKnown) {
    const auto monitors = gdi_monitors();
    ASSERT_FALSE(monitors.empty());
    for (const auto& m : monitors) {
        EXPECT_FALSE(m.device_name.empty());
        EXPECT_GT(m.rect.right, m.rect.left) << m.device_name;
        EXPECT_GT(m.rect.bottom, m.rect.top) << m.device_name;
    }
    // DXGI may be missing; when it is there, adapters and outputs come in index order, at most 8 of each.
    if (const auto adapters = dxgi_adapters()) {
        EXPECT_LE(adapters->size(), 8u);
        for (std::size_t a = 0; a < adapters->size(); ++a) {
            EXPECT_EQ((*adapters)[a].index, a);
            std::uint32_t last = 0;
            for (const auto& output : (*adapters)[a].outputs) {
                EXPECT_LT(output.index, 8u);
                EXPECT_GE(output.index, last);
                last = output.index;
            }
        }
    }
    EXPECT_TRUE(pointer_position());
}

TEST(Seal, RoundTripsAndRefusesAChangedBody) {
    const auto plain = bytes_of("{\"token\": \"secret\"}");
    auto sealed = seal_for_user(plain, "Quillrest");
    ASSERT_TRUE(sealed);
    // Never the plain text inside the blob.
    std::string blob(sealed->begin(), sealed->end());
    EXPECT_EQ(blob.find("secret"), std::string::npos);

    auto opened = unseal_for_user(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);

    // The sealed data and its signature sit at the end of the blob.
    for (std::size_t back : {std::size_t{1}, std::size_t{20}, std::size_t{40}}) {
        ASSERT_LE(back, sealed->size());
        auto tampered = *sealed;
        tampered[tampered.size() - back] ^= 0x01;
        EXPECT_FALSE(unseal_for_user(tampered)) << "byte " << back << " from the end changed";
    }
    EXPECT_FALSE(unseal_for_user(std::span(*sealed).first(sealed->size() - 1)));
    EXPECT_FALSE(unseal_for_user({}));
}

TEST(Seal, RefusesAChangedHeader) {
    auto sealed = seal_for_user(bytes_of("secret"), "Quillrest");
    ASSERT_TRUE(sealed);
    for (std::size_t at : {std::size_t{0}, std::size_t{30}, sealed->size() / 2}) {
        auto tampered = *sealed;
        tampered[at] ^= 0x01;
        auto opened = unseal_for_user(tampered);
        if (::quill::test::running_under_wine() && opened) {
            // Wine's CryptUnprotectData does not authenticate every header field; what opens is still the secret.
            EXPECT_EQ(*opened, bytes_of("secret")) << "byte " << at << " changed";
            continue;
        }
        EXPECT_FALSE(opened) << "byte " << at << " changed";
    }
}

TEST(Seal, EmptyInputSealsToANonEmptyBlobThatOpensEmpty) {
    auto sealed = seal_for_user({}, "Quillrest");
    if (::quill::test::running_under_wine() && !sealed) {
        // Wine's CryptProtectData refuses empty input: the seal gives no blob rather than a wrong one.
        SUCCEED() << "Wine refused to seal empty input";
        return;
    }
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(sealed->empty());
    auto opened = unseal_for_user(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Files, ReplaceOverwritesTheTargetWhole) {
    auto dir = fresh_folder("replace");
    std::ofstream(dir / "public.json", std::ios::binary) << "old contents that are longer";
    std::ofstream(dir / "public.json.saving", std::ios::binary) << "new";
    ASSERT_TRUE(replace_file(dir / "public.json.saving", dir / "public.json"));
    EXPECT_EQ(read_all(dir / "public.json"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "public.json.saving"));
    // Nothing to move: refused with the system's reason, target kept.
    auto refused = replace_file(dir / "missing", dir / "public.json");
    ASSERT_FALSE(refused);
    // Windows says "File not found.", the simulated desktop "No such file or directory".
    EXPECT_NE(base::ascii_lowered(refused.error().message()).find("file"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(read_all(dir / "public.json"), "new");
    std::filesystem::remove_all(dir);
}

// The self-update's swap: a rename never replaces a file that is there, and leaves both as they were.
TEST(Files, RenameNeverOverwrites) {
    auto dir = fresh_folder("rename");
    std::ofstream(dir / "quillrest.exe", std::ios::binary) << "running";
    std::ofstream(dir / ".quillrest-update.exe", std::ios::binary) << "new";
    EXPECT_FALSE(rename_file(dir / ".quillrest-update.exe", dir / "quillrest.exe"));
    EXPECT_EQ(read_all(dir / "quillrest.exe"), "running");
    EXPECT_EQ(read_all(dir / ".quillrest-update.exe"), "new");
    ASSERT_TRUE(rename_file(dir / "quillrest.exe", dir / ".quillrest-previous.exe"));
    ASSERT_TRUE(rename_file(dir / ".quillrest-update.exe", dir / "quillrest.exe"));
    EXPECT_EQ(read_all(dir / "quillrest.exe"), "new");
    EXPECT_EQ(read_all(dir / ".quillrest-previous.exe"), "running");
    EXPECT_FALSE(rename_file(dir / "missing", dir / "elsewhere"));
    std::filesystem::remove_all(dir);
}

TEST(Random, FillsBuffersWithDistinctValues) {
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 16; ++i) {
        std::vector<std::uint8_t> b(32);
        ASSERT_TRUE(system_random(b));
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_TRUE(system_random({}));
}

TEST(Registry, ReadsTheMachineGuidAndProductName) {
    auto guid = registry_text(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", 256);
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->text.size(), 36u) << guid->text;
    EXPECT_GE(guid->data_bytes, 4u);
    auto product =
        registry_text(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName", 512);
    ASSERT_TRUE(product);
    EXPECT_NE(product->text.find("Windows"), std::string::npos) << product->text;
    EXPECT_FALSE(registry_text(RegistryHive::LocalMachine, "SOFTWARE\\Quillrest\\Nowhere", "Missing", 256));
    // Too long for the buffer: refused rather than cut.
    EXPECT_FALSE(registry_text(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", 8));
}

TEST(SystemInfo, UserSidAndHostName) {
    auto sid = current_user_sid();
    ASSERT_TRUE(sid);
    EXPECT_EQ(sid->rfind("S-1-5-", 0), 0u) << *sid;
    auto host = dns_host_name();
    ASSERT_TRUE(host);
    EXPECT_FALSE(host->empty());
}

TEST(Environment, VariablesAndProgramPath) {
    ASSERT_TRUE(set_env_var("QUILL_CONTRACT_VAR", std::string("caf\xc3\xa9 value")));
    EXPECT_EQ(env_var("QUILL_CONTRACT_VAR"), std::optional<std::string>("caf\xc3\xa9 value"));
    ASSERT_TRUE(set_env_var("QUILL_CONTRACT_VAR", std::string()));
    EXPECT_EQ(env_var("QUILL_CONTRACT_VAR"), std::optional<std::string>(""));
    ASSERT_TRUE(set_env_var("QUILL_CONTRACT_VAR", std::nullopt));
    EXPECT_FALSE(env_var("QUILL_CONTRACT_VAR"));

    auto self = program_path();
    ASSERT_TRUE(self);
    EXPECT_TRUE(std::filesystem::exists(*self));
    EXPECT_NE(path_to_utf8(*self).find("platform_test"), std::string::npos);
    EXPECT_EQ(path_to_utf8(path_from_utf8("dir/caf\xc3\xa9.txt")), "dir/caf\xc3\xa9.txt");
}

TEST(Files, AppendSharedCreatesAndAppends) {
    auto dir = fresh_folder("append");
    ASSERT_TRUE(append_file_shared(dir / "quillrest.log", "one\n"));
    ASSERT_TRUE(append_file_shared(dir / "quillrest.log", "two\n"));
    EXPECT_EQ(read_all(dir / "quillrest.log"), "one\ntwo\n");
    auto refused = append_file_shared(dir / "missing-folder" / "quillrest.log", "x");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message().empty());
    std::filesystem::remove_all(dir);
}

TEST(Environment, CommandLineStartsWithTheProgram) {
    auto args = command_line_args();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("platform_test"), std::string::npos) << args[0];
}

TEST(StdStreams, EveryWayOfPrintingReachesThePipe) {
    auto pipe = create_pipe();
    ASSERT_TRUE(pipe);
    NativeHandle saved_out = duplicate_std_output(), saved_err = duplicate_std_error();
    ASSERT_TRUE(set_std_output(pipe->write));
    ASSERT_TRUE(set_std_error(pipe->write));

    std::printf("printf line\n");
    std::fflush(stdout);
    std::fprintf(stderr, "stderr line\n");
    std::cout << "cout line" << std::endl;
    std::cerr << "cerr line" << std::endl;
    ASSERT_TRUE(write_std_stream(base::StdStream::output, "seam line\n"));
    base::err_line("line of base");  // the test's main installs the seam's writer, as the program's does

    set_std_output(saved_out);
    set_std_error(saved_err);
    close_handle(saved_out);
    close_handle(saved_err);
    close_handle(pipe->write);

    std::string got;
    char buffer[4096];
    for (;;) {
        auto n = read_handle(pipe->read, buffer);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(buffer, *n);
    }
    close_handle(pipe->read);
    EXPECT_EQ(got, "printf line\nstderr line\ncout line\ncerr line\nseam line\nline of base\n");
}

// A reader that went away: the write fails with the system's reason, and the process lives on.
TEST(StdStreams, AWriteNobodyReadsFailsWithTheSystemsReason) {
    auto pipe = create_pipe();
    ASSERT_TRUE(pipe);
    close_handle(pipe->read);
    auto direct = write_handle(pipe->write, std::string_view("to nobody\n"));
    ASSERT_FALSE(direct);
    EXPECT_FALSE(direct.error().message().empty());

    NativeHandle saved_err = duplicate_std_error();
    ASSERT_TRUE(set_std_error(pipe->write));
    auto through_stream = write_std_stream(base::StdStream::error, "to nobody either\n");
    base::err_line("and a line of base, which ignores the failure");
    // The test's own standard error may be no handle at all (under Wine it can be), so putting it back may fail.
    (void)set_std_error(saved_err);
    close_handle(saved_err);
    close_handle(pipe->write);
    ASSERT_FALSE(through_stream);
    EXPECT_EQ(through_stream.error().message(), direct.error().message());
}

}  // namespace
}  // namespace quill::platform

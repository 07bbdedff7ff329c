#include "kestrune/backends/vllm.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "kestrune/core/errors.hpp"
#include "support/fake_programs.hpp"
#include "support/openai_test_server.hpp"

namespace kestrune::backends {
namespace {

using namespace std::chrono_literals;
using testing::FakePrograms;
using testing::OpenAITestServer;

std::string closed_url() {
    return "http://127.0.0.1:" + std::to_string(testing::closed_port());
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

class VLLMTest : public ::testing::Test {
  protected:
    FakePrograms programs_;

    // A Python that has no vLLM library, whatever the machine holds.
    void without_library() const { programs_.add("python3", "exit 1"); }

    // A `vllm serve` that records its arguments and pid, then serves until terminated.
    void serving_vllm() const {
        programs_.add("vllm", "dir=\"" + programs_.dir().str() +
                                  "\"\necho \"$*\" >> \"$dir/serve-args\"\n"
                                  "echo $$ > \"$dir/serve-pid\"\nexec sleep 60");
    }
    // The pid the next `vllm serve` after `previous` records; load does not wait for it.
    pid_t next_server_pid(pid_t previous = 0) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = testing::read_text_file(programs_.dir().path() / "serve-pid");
            if (!text.empty() && text.back() == '\n' && std::stoi(text) != previous) {
                return std::stoi(text);
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no vllm serve started after " << previous;
        return previous;
    }
};

TEST(VLLMPort, ComesFromTheHostAddress) {
    EXPECT_EQ(VLLMBackend::_port_of("http://localhost:8000"), "8000");
    EXPECT_EQ(VLLMBackend::_port_of("http://localhost"), "8000");
    EXPECT_EQ(VLLMBackend::_port_of("http://10.0.0.5:9100/v1"), "9100");
    EXPECT_EQ(VLLMBackend::_port_of("http://[::1]:8123"), "8123");
    EXPECT_EQ(VLLMBackend::_port_of("http://[::1]/"), "8000");
    EXPECT_EQ(VLLMBackend::_port_of("http://user:secret@gpu-box"), "8000");
    EXPECT_EQ(VLLMBackend::_port_of("gpu-box:7000"), "7000");
}

TEST_F(VLLMTest, DetectReadsTheProgramsVersion) {
    programs_.add("vllm", "printf '\\n0.6.3.post1\\nINFO extra\\n'; exit 1");
    OpenAITestServer server;
    server.answer_models(R"({"object":"list","data":[]})");
    EXPECT_EQ(VLLMBackend(server.url() + "/").detect(),
              (BackendInfo{.name = "vllm",
                           .version = "0.6.3.post1\nINFO extra",
                           .available = true,
                           .models_count = 0,
                           .details = "vLLM server at " + server.url()}));

    programs_.add("vllm", "exit 0");
    const BackendInfo down = VLLMBackend(closed_url()).detect();
    EXPECT_EQ(down, (BackendInfo{.name = "vllm",
                                 .version = "installed",
                                 .available = false,
                                 .models_count = 0,
                                 .details = "vLLM installed (server not running)"}));
}

TEST_F(VLLMTest, DetectFallsBackToTheLibraryWhenTheProgramIsMissingOrSlow) {
    programs_.add("python3", "echo 0.5.4");
    OpenAITestServer server;
    server.answer_models(R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"}]})");
    const BackendInfo info = VLLMBackend(server.url()).detect();
    EXPECT_EQ(info.version, "0.5.4");
    EXPECT_TRUE(info.available);
    EXPECT_EQ(info.models_count, 3);

    programs_.add("vllm", "exec sleep 30");
    without_library();
    EXPECT_EQ(VLLMBackend(server.url(), 0ms, {.version = 200ms}).detect(),
              (BackendInfo{.name = "vllm",
                           .version = "",
                           .available = false,
                           .models_count = 0,
                           .details = "vLLM not installed. Install: pip install vllm"}));
    EXPECT_EQ(server.requests().size(), 1U) << "no server is probed without vLLM";
}

TEST_F(VLLMTest, LoadUsesAServerThatAlreadyServesTheModel) {
    serving_vllm();
    OpenAITestServer server;
    server.answer_models(R"({"data":[{"id":"meta-llama/Llama-3.1-8B-Instruct"}]})");
    VLLMBackend vllm(server.url(), 10s);
    const auto started = std::chrono::steady_clock::now();
    vllm.load("Llama-3.1-8B", {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(vllm.is_loaded());
    EXPECT_EQ(vllm.server_process(), nullptr);
    EXPECT_EQ(testing::read_text_file(programs_.dir().path() / "serve-args"), "");
    vllm.unload();
    EXPECT_FALSE(vllm.is_loaded());
    EXPECT_EQ(vllm.pull("x/y", nullptr), "x/y");
}

TEST_F(VLLMTest, LoadStartsOneServerAtATimeAndUnloadStopsIt) {
    serving_vllm();
    auto vllm = std::make_unique<VLLMBackend>("http://localhost", 0ms);
    vllm->load("org/first", {});
    const pid_t first = next_server_pid();
    EXPECT_TRUE(process_exists(first));

    vllm->load("org/second", {.n_ctx = 2048});
    const pid_t second = next_server_pid(first);
    EXPECT_NE(first, second);
    EXPECT_FALSE(process_exists(first)) << "the earlier server is terminated and reaped";
    EXPECT_TRUE(process_exists(second));
    EXPECT_EQ(testing::read_text_file(programs_.dir().path() / "serve-args"),
              "serve org/first --max-model-len 4096 --port 8000\n"
              "serve org/second --max-model-len 2048 --port 8000\n");

    vllm->unload();
    EXPECT_FALSE(process_exists(second));
    EXPECT_EQ(vllm->server_process(), nullptr);
    EXPECT_EQ(vllm->stats().model_name, "");

    vllm->load("org/third", {});
    const pid_t third = next_server_pid(second);
    vllm.reset();
    EXPECT_FALSE(process_exists(third)) << "destroying the adapter stops its server";
}

TEST_F(VLLMTest, LoadWithoutTheProgramFails) {
    VLLMBackend vllm(closed_url(), 0ms);
    try {
        vllm.load("org/model", {});
        FAIL() << "a missing vllm program must fail load";
    } catch (const RuntimeFailure& error) {
        EXPECT_STREQ(error.what(), "vLLM CLI not found. Install: pip install vllm");
    }
    EXPECT_EQ(vllm.stats().model_name, "org/model");
}

}  // namespace
}  // namespace kestrune::backends

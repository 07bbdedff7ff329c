// The resolver's roads that leave the machine or ask the registry: hf:// against a loopback
// hub, http(s):// against a loopback server, and bare names through the registry, the local
// search and the not-found message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/json.hpp"
#include "engine/resolver_internal.hpp"
#include "kestrune/core/errors.hpp"
#include "kestrune/core/output.hpp"
#include "kestrune/engine/resolver.hpp"
#include "platform/net/http.hpp"
#include "support/cout_capture.hpp"
#include "support/fake_hub.hpp"
#include "support/loopback_server.hpp"
#include "support/runtime_stores.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/terminal.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using resolver::resolve_model;
using testing::CoutCapture;
using testing::FakeHub;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using testing::ScopedEnv;
using ::testing::StrEq;
using testing::TempDir;
using testing::TempHome;
using ::testing::ThrowsMessage;
using testing::WorkingDirectory;
using testing::write_file;

std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> entries_of(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// --- hf:// ----------------------------------------------------------------------------------

class HubReferences : public ::testing::Test {
  protected:
    FakeHub hub;
    TempHome home;
    ScopedEnv endpoint{"HF_ENDPOINT", hub.endpoint()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    TempDir out;

    std::size_t listings() const { return hub.count_requests("/api/models/user/repo/tree"); }
};

TEST_F(HubReferences, AutoSelectsTheFirstQ4KMFileInListingOrder) {
    hub.add_file("user/repo", "a-Q8_0.gguf", "a");
    hub.add_file("user/repo", "b-Q4_K_M.gguf", "b");
    hub.add_file("user/repo", "c-Q4_K_M.gguf", "c");
    hub.add_file("user/repo", "README.md", "readme");
    CoutCapture printed;
    const std::string path = resolve_model("hf://user/repo", out.path());
    EXPECT_EQ(path, out.path() / "b-Q4_K_M.gguf");
    EXPECT_EQ(contents_of(path), "b");
    EXPECT_EQ(printed.text(),
              "  Auto-selected: b-Q4_K_M.gguf\n  Downloading b-Q4_K_M.gguf from user/repo...\n");
    EXPECT_EQ(listings(), 1U);
}

TEST_F(HubReferences, ListsAgainForAnyGgufWhenNoneIsQ4KM) {
    hub.add_file("user/repo", "x.bin", "x");
    hub.add_file("user/repo", "y-Q2_K.gguf", "y");
    CoutCapture printed;
    EXPECT_EQ(resolve_model("huggingface://user/repo", out.path()), out.path() / "y-Q2_K.gguf");
    EXPECT_THAT(printed.text(), HasSubstr("  Auto-selected: y-Q2_K.gguf\n"));
    EXPECT_EQ(listings(), 2U);
}

TEST_F(HubReferences, FailsWhenTheRepositoryHoldsNoGguf) {
    hub.add_file("user/repo", "model.safetensors", "s");
    EXPECT_THAT([&] { resolve_model("hf://user/repo", out.path()); },
                ThrowsMessage<NotFoundError>(StrEq("No GGUF files found in user/repo")));
    EXPECT_EQ(listings(), 2U);
    EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(HubReferences, DownloadsANamedFileFromASubfolderWithoutListing) {
    hub.add_file("user/repo", "sub/model-Q4_K_M.gguf", "weights");
    CoutCapture printed;
    const std::string path = resolve_model("hf://user/repo/sub/model-Q4_K_M.gguf", out.path());
    EXPECT_EQ(fs::path(path), fs::path(out.path() / "sub/model-Q4_K_M.gguf"));
    EXPECT_EQ(contents_of(path), "weights");
    EXPECT_EQ(printed.text(), "  Downloading sub/model-Q4_K_M.gguf from user/repo...\n");
    EXPECT_EQ(listings(), 0U);
}

TEST_F(HubReferences, PassesOnAMissingRepository) {
    EXPECT_THAT([&] { resolve_model("hf://user/missing", out.path()); },
                ThrowsMessage<NotFoundError>(HasSubstr("user/missing")));
}

// --- http(s):// -----------------------------------------------------------------------------

class UrlReferences : public ::testing::Test {
  protected:
    std::atomic<int> model_requests{0};
    LoopbackServer server{[this](httplib::Server& routes) {
        routes.Get("/files/model.gguf", [this](const httplib::Request&, httplib::Response& res) {
            ++model_requests;
            res.set_content("GGUF model bytes", "application/octet-stream");
        });
        routes.Get("/other/model.gguf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("other model bytes", "application/octet-stream");
        });
        routes.Get("/moved/tiny.gguf", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/files/model.gguf");
        });
        routes.Get("/files/missing.gguf", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such file", "text/plain");
        });
        // Promises 1 MiB, sends 1 KiB, then drops the connection.
        routes.Get("/files/cut.gguf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1 << 20, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                             return false;
                                         }
                                         const std::string part(1024, 'p');
                                         sink.write(part.data(), part.size());
                                         return true;
                                     });
        });
    }};
    TempDir out;
};

TEST_F(UrlReferences, DownloadsOnceWithoutTheQueryInTheName) {
    const std::string url = server.url("/files/model.gguf?download=true");
    const std::string target = out.path() / "model.gguf";
    {
        CoutCapture printed;
        EXPECT_EQ(resolve_model(url, out.path()), target);
        EXPECT_EQ(printed.text(), "  Downloading " + url + "...\n");
    }
    EXPECT_EQ(contents_of(target), "GGUF model bytes");
    EXPECT_EQ(entries_of(out.path()), (std::set<std::string>{"model.gguf", "model.gguf.source"}));
    {
        CoutCapture printed;
        EXPECT_EQ(resolve_model(url, out.path()), target);
        EXPECT_EQ(printed.text(), "  Already downloaded: " + target + "\n");
    }
    EXPECT_EQ(model_requests, 1);
}

TEST_F(UrlReferences, ReportTheirProgressAndDrawNothingThemselves) {
    std::vector<DownloadProgress> reports;
    set_download_progress([&](const DownloadProgress& progress) { reports.push_back(progress); });
    CoutCapture printed;
    const std::string shown = testing::stderr_on_a_terminal(
        [&] { resolve_model(server.url("/files/model.gguf"), out.path()); });
    set_download_progress({});
    EXPECT_EQ(shown, "") << "drawing is the front end's job";
    ASSERT_FALSE(reports.empty());
    const auto size = static_cast<long long>(std::string("GGUF model bytes").size());
    EXPECT_THAT(reports.back().label, HasSubstr("model.gguf"));
    EXPECT_TRUE(reports.back().finished);
    EXPECT_EQ(reports.back().done, size);
    EXPECT_EQ(reports.back().total, size);
    EXPECT_EQ(std::ranges::count_if(reports, &DownloadProgress::finished), 1);
}

TEST_F(UrlReferences, CredentialsInTheAddressAreNotPrinted) {
    const std::string address = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) +
                                "/files/model.gguf?token=hunter3&download=true";
    CoutCapture printed;
    resolve_model(address, out.path());
    EXPECT_EQ(printed.text(),
              "  Downloading " + server.url("/files/model.gguf") + "?token=***&download=true...\n");
}

TEST_F(UrlReferences, AStalePartialFileFromAKilledRunIsReplaced) {
    std::ofstream(out.path() / "model.gguf.incomplete") << "cut short by a kill";
    CoutCapture printed;
    resolve_model(server.url("/files/model.gguf"), out.path());
    EXPECT_EQ(contents_of(out.path() / "model.gguf"), "GGUF model bytes");
    EXPECT_EQ(entries_of(out.path()), (std::set<std::string>{"model.gguf", "model.gguf.source"}));
}

TEST_F(UrlReferences, AnotherAddressServingTheSameFileNameIsAnotherFile) {
    CoutCapture printed;
    const std::string first = server.url("/files/model.gguf");
    const std::string other = server.url("/other/model.gguf?token=secret");
    EXPECT_EQ(resolve_model(first, out.path()), out.path() / "model.gguf");
    EXPECT_EQ(resolve_model(other, out.path()), out.path() / "model-2.gguf");
    EXPECT_EQ(contents_of(out.path() / "model-2.gguf"), "other model bytes");
    EXPECT_EQ(contents_of(out.path() / "model.gguf"), "GGUF model bytes");
    EXPECT_EQ(contents_of(out.path() / "model-2.gguf.source").find("secret"), std::string::npos)
        << "the record holds the address as it may be shown";
    EXPECT_EQ(model_requests, 1);

    // Each address finds its own file again; one with no record yet is its plain name's.
    for (const auto& [address, file] : {std::pair{other, "model-2.gguf"}, {first, "model.gguf"}}) {
        CoutCapture again;
        EXPECT_EQ(resolve_model(address, out.path()), out.path() / file);
        EXPECT_EQ(again.text(), "  Already downloaded: " + (out.path() / file).string() + "\n");
    }
    fs::remove(out.path() / "model.gguf.source");
    EXPECT_EQ(resolver::url_download_path(other, out.path()), out.path() / "model-2.gguf");
    EXPECT_EQ(resolver::url_download_path(first, out.path()), out.path() / "model.gguf");
    EXPECT_EQ(model_requests, 1);
}

TEST_F(UrlReferences, FollowsRedirectsAndNamesTheFileAfterTheAddressAsked) {
    CoutCapture printed;
    EXPECT_EQ(resolver::_resolve_url(server.url("/moved/tiny.gguf"), out.path()),
              out.path() / "tiny.gguf");
    EXPECT_EQ(contents_of(out.path() / "tiny.gguf"), "GGUF model bytes");
}

TEST_F(UrlReferences, FailuresLeaveNoFileBehind) {
    CoutCapture printed;
    EXPECT_THROW(resolve_model(server.url("/files/missing.gguf"), out.path()),
                 platform::http::StatusError);
    EXPECT_THROW(resolve_model(server.url("/files/cut.gguf"), out.path()),
                 platform::http::HttpError);
    EXPECT_TRUE(fs::is_empty(out.path()));
    EXPECT_THROW(resolve_model(server.url("/files/model.gguf"), out.path() / "absent"),
                 NotFoundError);
    EXPECT_FALSE(fs::exists(out.path() / "absent"));
}

// --- bare names -----------------------------------------------------------------------------

class BareNames : public ::testing::Test {
  protected:
    TempHome home;
    TempDir work;
    WorkingDirectory inside{work.path()};
};

TEST_F(BareNames, AskTheRegistryFirst) {
    const std::string stored = home / ".cache/kestrune/models/Tiny-Chat-Q4_K_M.gguf";
    write_file(stored, "weights");
    write_file(home / ".cache/kestrune/models/index.json",
               Json{{"models",
                     {{{"name", "tiny-chat"},
                       {"path", stored},
                       {"quant", "Q4_K_M"},
                       {"repo", "kestrune/tiny-chat-GGUF"}}}}}
                   .dump());
    write_file(work.path() / "tiny-chat.gguf", "a local file the registry wins over");
    EXPECT_EQ(resolve_model("tiny-chat"), stored);
}

TEST_F(BareNames, FallBackToTheLocalSearchAsARelativePath) {
    write_file(work.path() / "models/tiny-chat-Q8_0.gguf", "x");
    EXPECT_EQ(resolve_model("tiny-chat"), "./models/tiny-chat-Q8_0.gguf");
    // An empty name matches every GGUF file.
    EXPECT_EQ(resolve_model(""), "./models/tiny-chat-Q8_0.gguf");
    // "~" is not expanded: with no such entry here it is a bare name like any other.
    write_file(home / "tiny.gguf", "x");
    EXPECT_THAT([] { resolve_model("~/tiny.gguf"); },
                ThrowsMessage<NotFoundError>(HasSubstr("Modell nicht gefunden: ~/tiny.gguf\n")));
}

TEST_F(BareNames, FoundNowhereGiveTheOptions) {
    const std::string expected =
        "Modell nicht gefunden: foo\n"
        "\n"
        "Optionen:\n"
        "  kestrune pull foo        Herunterladen\n"
        "  kestrune list --catalog          Verfügbare Modelle\n"
        "  kestrune run ./pfad/model.gguf   Lokale Datei\n"
        "  kestrune run hf://user/repo      Von HuggingFace\n"
        "  kestrune run ollama://name       Von Ollama\n";
    CoutCapture printed;
    EXPECT_THAT([] { resolve_model("foo"); }, ThrowsMessage<NotFoundError>(StrEq(expected)));
    EXPECT_EQ(printed.text(), "");
}

}  // namespace
}  // namespace kestrune

// Fixtures of the plugin tests: temporary folders, WebAssembly modules built from text with wat2wasm,
// manifests and bundles.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvanta/store/plugins/bundle.hpp"

namespace plugin_fixtures {

namespace fs = std::filesystem;

// A fresh folder, removed with its contents at the end.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "cv-plugins-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The binary module of a WebAssembly text, built by wat2wasm (without its own validation, so that
// invalid modules can be made too); `flags` are more of the program's options (features, names).
inline std::vector<std::uint8_t> wat(const std::string& text, const std::string& flags = "") {
    TempDir dir;
    fs::path src = dir.path() / "m.wat";
    fs::path out = dir.path() / "m.wasm";
    write_file(src, text);
    std::string cmd =
        "/usr/bin/wat2wasm --no-check " + flags + " '" + src.string() + "' -o '" + out.string() + "'";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << text;
    return read_file(out);
}

// A module with the given imports that exports a memory and corvanta_run as (i32) -> i32.
inline std::string plugin_wat(const std::string& imports = "",
                              const std::string& exports =
                                  "(memory (export \"memory\") 1)\n"
                                  "(func (export \"corvanta_run\") (param i32) "
                                  "(result i32) local.get 0)") {
    return "(module\n" + imports + "\n" + exports + "\n)";
}

inline std::vector<std::uint8_t> good_module() {
    static const std::vector<std::uint8_t> m = wat(plugin_wat());
    return m;
}

inline std::string manifest_json(const std::string& id = "sticky", const std::string& version = "1.0.0",
                                 const std::string& name = "Sticky Notes", const std::string& extra = "") {
    return "{\"id\": \"" + id + "\", \"name\": \"" + name + "\", \"version\": \"" + version +
           "\", \"main\": \"plugin.wasm\"" + extra + "}";
}

inline std::vector<std::uint8_t> bundle_bytes(
    const std::string& manifest, const std::vector<std::uint8_t>& code = good_module(),
    std::vector<corvanta::store::plugins::BundleAsset> assets = {}) {
    corvanta::store::plugins::Bundle b;
    b.manifest = manifest;
    b.code = code;
    b.assets = std::move(assets);
    return b.write();
}

}  // namespace plugin_fixtures

#pragma once

#include <filesystem>
#include <utility>

namespace kestrow {

// Runs a function when the scope ends, on every path out of it.
template <typename F> class TScopeGuard {
public:
    explicit TScopeGuard(F f) : FAction(std::move(f)) {}
    ~TScopeGuard() {
        if (FActive) {
            FAction();
        }
    }
    TScopeGuard(const TScopeGuard&) = delete;
    TScopeGuard& operator=(const TScopeGuard&) = delete;
    void Dismiss() { FActive = false; }

private:
    F FAction;
    bool FActive = true;
};

// Removes a temporary file when the scope ends; never throws.
class TTempFileGuard {
public:
    explicit TTempFileGuard(std::filesystem::path path) : FPath(std::move(path)) {}
    ~TTempFileGuard() {
        std::error_code ignored;
        if (!FPath.empty()) {
            std::filesystem::remove(FPath, ignored);
        }
    }
    TTempFileGuard(const TTempFileGuard&) = delete;
    TTempFileGuard& operator=(const TTempFileGuard&) = delete;
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

} // namespace kestrow

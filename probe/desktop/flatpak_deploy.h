// Flatpak installations as they lie on disk: an application's active
// deployment, app/ID/current -> ARCH/BRANCH, ARCH/BRANCH/active -> COMMIT,
// and the deployment's record, the file "deploy".
//
// The record is a GVariant of type (ssasta{sv}) in the host's byte order:
// origin (the remote), commit, subpaths, installed size, and a dictionary of
// metadata whose "appdata-version" (a string) is the version the
// application's metainfo gave when it was deployed.
#ifndef DREVIX_PROBE_DESKTOP_FLATPAK_DEPLOY_H_
#define DREVIX_PROBE_DESKTOP_FLATPAK_DEPLOY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drevix::probe {

// A deploy record is a few hundred bytes.
constexpr size_t kMaxDeployRecordSize = 1024 * 1024;

constexpr const char* kDeployRecordType = "(ssasta{sv})";

// The non-empty "appdata-version" string of a deploy record, or nothing.
std::optional<std::string> deployAppdataVersion(std::string_view record);

// The directory of the active deployment of application `appId` in
// `installation`: INSTALLATION/app/ID/ARCH/BRANCH/COMMIT, following exactly
// the two links and no others. Nothing when it is not there or a link points
// anywhere else than one level down.
std::optional<std::string> activeDeployment(const std::string& installation, std::string_view appId);

// The active deployment of `appId` in the installation whose exports are
// `entryDataDirectory` (the data directory its entry was found in), else in
// the first of `installations` that has one.
std::optional<std::string> deploymentOf(const std::vector<std::string>& installations,
                                        const std::string& entryDataDirectory, std::string_view appId);

// The appdata-version of the deploy record in `deployment`.
std::optional<std::string> deployedVersion(const std::string& deployment);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_FLATPAK_DEPLOY_H_

// A site file's text: never a crash; refused whole with nothing taken, or read with every camera
// one the hosts file's rule takes, no camera twice, and written back read the same with nothing
// left out.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "site/SiteFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const site::SiteRead read = site::ParseSite(text);
    // A refusal is all or nothing: once Error is set, neither cameras nor problems may come with
    // it, and there is no site to check further.
    if (!read.Error.empty()) {
        FUZZ_CHECK(read.Site.Cameras.empty() && read.Problems.empty());
        return 0;
    }
    std::set<std::string> listed;
    for (const fleet::Target& camera : read.Site.Cameras) {
        fleet::Target again;
        // The address is rebuilt with scheme and port spelled out, so a port the text left to a
        // default must survive being written explicitly.
        FUZZ_CHECK(fleet::ParseTarget(std::string(fleet::SchemeName(camera.Scheme)) + "://" +
                                          camera.Host + ":" + std::to_string(camera.Port),
                                      again));
        FUZZ_CHECK(again.Host == camera.Host && again.Port == camera.Port);
        FUZZ_CHECK(camera.Interface.size() <= site::kMaxInterfaceName);
        // insert gives false for a key already in the set. The key leaves out scheme and
        // interface, so two entries differing only in those count as the same camera twice.
        FUZZ_CHECK(listed.insert(camera.Host + ":" + std::to_string(camera.Port)).second);
    }
    FUZZ_CHECK(read.Site.Filter.size() <= site::kMaxSiteText);
    FUZZ_CHECK(read.Site.DiscoveryTarget.size() <= site::kMaxSiteText);

    const site::SiteRead back = site::ParseSite(site::SiteText(read.Site));
    // The first read may have reported problems, but the site it kept must write to a text that
    // has none.
    FUZZ_CHECK(back.Error.empty() && back.Problems.empty());
    // Equal sizes must be settled first: the loop below uses one index for both lists, which also
    // holds the cameras to their order.
    FUZZ_CHECK(back.Site.Cameras.size() == read.Site.Cameras.size());
    for (size_t i = 0; i < back.Site.Cameras.size(); ++i) {
        const fleet::Target& a = read.Site.Cameras[i];
        const fleet::Target& b = back.Site.Cameras[i];
        FUZZ_CHECK(a.Host == b.Host && a.Port == b.Port && a.Scheme == b.Scheme &&
                   a.Interface == b.Interface);
    }
    FUZZ_CHECK(back.Site.Filter == read.Site.Filter);
    FUZZ_CHECK(back.Site.DiscoveryTarget == read.Site.DiscoveryTarget);
    return 0;
}

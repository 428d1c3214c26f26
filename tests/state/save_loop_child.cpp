// A child for the kill test: saves the sign-in file in a loop until it is killed. Once the first save is done it
// writes its simulated identity (world folder, machine GUID, user SID) next to the file, so that the parent can
// unseal what it left.

#include "platform/sim/world.hpp"
#include "state/sealed_file.hpp"

#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path folder = argv[1];
    quill::state::Saved saved;
    saved.site = "https://example.test";
    saved.name = "kill test";
    saved.accounts = {{"a@example.test", "", ""}};
    for (unsigned long i = 0;; ++i) {
        saved.token = "t" + std::to_string(i);
        saved.accounts[0].token = saved.token;
        if (!quill::state::save_sign_in_file(folder / "public.json", saved)) return 3;
        if (i == 0) {
            auto w = quill::platform::sim::world();
            std::ofstream(folder / "identity.tmp") << w->root.string() << "\n" << w->machine_guid << "\n"
                                                   << w->user_sid << "\n";
            std::filesystem::rename(folder / "identity.tmp", folder / "identity");
        }
    }
}

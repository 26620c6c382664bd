// The emitter over the stub client this build ships: no handle for any file.
#include "nvqemitter.h"
#include "nvqemitter_test_util.h"

#include <gtest/gtest.h>

TEST(NVQEmitterStubs, ReadableConfGivesErrorFourAndNoValues) {
    nvqtest::ConfFolder folder;
    NVQEmitter emitter(folder.write("app.conf", "LogSources=/var/log/app.log\n").c_str());
    EXPECT_EQ(emitter.getError(), 4);
    EXPECT_EQ(emitter.getenv("LogSources"), nullptr);
    emitter.sendEvent("an event nobody sends"); // queued, never sent, freed with the emitter
}

TEST(NVQEmitterStubs, MissingConfGivesErrorOne) {
    nvqtest::ConfFolder folder;
    NVQEmitter emitter((folder.path() / "absent.conf").c_str());
    EXPECT_EQ(emitter.getError(), 1);
    NVQEmitter unnamed(nullptr);
    EXPECT_EQ(unnamed.getError(), 1);
    EXPECT_EQ(unnamed.getConfFile(), nullptr);
}

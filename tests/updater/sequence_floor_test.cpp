// The record of the highest sequence installed per key, on bytes.
#include "updater/sequence_floor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorix::updater {
namespace {

TEST(SequenceFloors, EachKeyKeepsItsOwnAndAnEarlierBareNumberBindsAllUntilTaken) {
    const std::string a = "0123456789abcdef";
    const std::string b = "fedcba9876543210";
    const auto trustsB = [&](const std::string& key) { return key == b; };

    // An earlier launcher's bare number binds every key, and the first raise gives it to the
    // key that signed, never lowering it.
    SequenceFloors floors = parseSequenceFloors("7").value();
    EXPECT_EQ(floors.floor(trustsB), 7u);
    EXPECT_TRUE(floors.raise(a, 7));
    EXPECT_EQ(sequenceFloorsText(floors), a + " 7\n");
    EXPECT_EQ(floors.floor(trustsB), 0u);
    EXPECT_FALSE(floors.raise(a, 5));
    EXPECT_TRUE(floors.raise(b, 3));
    EXPECT_EQ(floors.floor(trustsB), 3u);
    EXPECT_EQ(floors.floor([](const std::string&) { return true; }), 7u);
    EXPECT_EQ(parseSequenceFloors(sequenceFloorsText(floors)), floors);

    // Anything else is a record tampered with, which counts as none.
    const std::vector<std::string> tampered{"",
                                            "+7",
                                            "-1",
                                            "7\n",
                                            "18446744073709551616",
                                            a + " 7",
                                            a + "  7\n",
                                            a + " 7 \n",
                                            a + " 7\n\n",
                                            a + " 7\n" + a + " 8\n",
                                            "7\n" + a + " 7\n",
                                            "0123456789ABCDEF 7\n"};
    for (const std::string& bad : tampered)
        EXPECT_EQ(parseSequenceFloors(bad), std::nullopt) << bad;
}

} // namespace
} // namespace vantorix::updater

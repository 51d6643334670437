// The sector checksum against its published values and against the bitwise
// rule of the test builder.
#include "ibm_builder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

// Private to the IBM PC unit; declared here for its test only.
uint16_t crc16_ccitt(uint16_t sum, const unsigned char *buf, size_t len);
uint16_t crc16_ccitt_byte(uint16_t sum, unsigned char byte);

namespace {

struct crc_case {
    const char *name;
    ibm::bytes input;
    uint16_t expected;
};

TEST(Crc, PublishedValues)
{
    const std::string digits = "123456789";
    const crc_case cases[] = {
        {"check value over 1 to 9", ibm::bytes(digits.begin(), digits.end()), 0x29B1},
        {"sync and ID mark", {0xA1, 0xA1, 0xA1, 0xFE}, 0xB230},
        {"sync alone", {0xA1, 0xA1, 0xA1}, 0xCDB4},
        {"ID field 0/0 sector 1 size 2", {0xA1, 0xA1, 0xA1, 0xFE, 0, 0, 1, 2}, 0xCA6F},
    };
    for (const crc_case &c : cases) {
        uint16_t expected = c.expected;
        EXPECT_EQ(crc16_ccitt(0xFFFF, c.input.data(), c.input.size()), expected) << c.name;
        EXPECT_EQ(ibm::crc_bits(0xFFFF, c.input), expected) << c.name << " (builder)";
    }
}

TEST(Crc, StartingValuesContinue)
{
    // An ID field continued from B230 gives the same as from FFFF over all.
    uint16_t sum = 0xB230;
    for (unsigned char b : {0, 0, 1, 2})
        sum = crc16_ccitt_byte(sum, b);
    EXPECT_EQ(sum, 0xCA6F);
    EXPECT_EQ(crc16_ccitt_byte(0xCDB4, 0xFE), 0xB230);
}

TEST(Crc, TableEntriesFollowTheRule)
{
    // From 0 the one step is the table entry itself: entry i is i in the high
    // byte shifted out eight times.
    for (int i = 0; i < 256; i++) {
        uint16_t reg = (uint16_t)(i << 8);
        for (int k = 0; k < 8; k++)
            reg = (uint16_t)(reg & 0x8000 ? (reg << 1) ^ 0x1021 : reg << 1);
        EXPECT_EQ(crc16_ccitt_byte(0, (unsigned char)i), reg) << "entry " << i;
    }
    EXPECT_EQ(crc16_ccitt_byte(0, 1), 0x1021);
    EXPECT_EQ(crc16_ccitt_byte(0, 2), 0x2042);
    EXPECT_EQ(crc16_ccitt_byte(0, 255), 0x1EF0);
}

TEST(Crc, EmptyBufferAndByteByByte)
{
    unsigned char none = 0;
    EXPECT_EQ(crc16_ccitt(0x1234, &none, 0), 0x1234);
    ibm::bytes data = ibm::sector_data(3, 4);
    uint16_t stepwise = 0xFFFF;
    for (unsigned char b : data)
        stepwise = crc16_ccitt_byte(stepwise, b);
    EXPECT_EQ(crc16_ccitt(0xFFFF, data.data(), data.size()), stepwise);
    EXPECT_EQ(stepwise, ibm::crc_bits(0xFFFF, data));
}

}  // namespace

// State model (CChip, CChipPort) and the class-library arrays it travels in.
#include <gtest/gtest.h>
#include <vtx/telvaro.h>

#include <cstring>

namespace {

// The record is sixteen 'Z' bytes with no zero among them, so strlen gives 15 only if the chip
// ends the name itself.
TEST(state_model, chip_takes_15_name_bytes_and_the_attribute) {
    unsigned char record[16];
    std::memset(record, 'Z', sizeof record);
    CChip chip(record, 0xA7);
    EXPECT_EQ(std::strlen(chip.m_szName), 15u);
    EXPECT_EQ(chip.m_nAttr, 0xA7);
    EXPECT_EQ(chip.m_nPorts, 0);
    EXPECT_EQ(chip.m_Ports[255].m_nValue1, 0);
}

TEST(state_model, chip_holds_256_port_entries_and_refuses_more) {
    CChip chip;
    // The index doubles as the first port value, so entry 128 must read back as 128 and entry 255
    // as 255, not as negative numbers.
    for (int i = 0; i < CChip::kMaxPorts; ++i)
        ASSERT_TRUE(chip.AddPort(CChipPort(static_cast<unsigned char>(i), 0xFF)));
    EXPECT_FALSE(chip.AddPort(CChipPort(1, 2)));
    EXPECT_EQ(chip.m_nPorts, 256);
    EXPECT_EQ(chip.m_Ports[255].m_nValue1, 255);
    EXPECT_EQ(chip.m_Ports[255].m_nValue2, 255);

    CChip copy;
    copy = chip;
    EXPECT_EQ(copy.m_nPorts, 256);
    EXPECT_EQ(copy.m_Ports[128].m_nValue1, 128);
}

TEST(state_model, array_access_is_range_checked) {
    CArray<CChip, CChip> chips;
    EXPECT_EQ(chips.Add(CChip()), 0);
    EXPECT_EQ(chips.Add(CChip()), 1);
    EXPECT_EQ(chips.GetSize(), 2);
    // With two elements the valid indexes are 0 and 1, so 2 is the first one past the end.
    for (int bad : {-1, 2, 1000}) EXPECT_THROW(chips[bad], CInvalidArgException) << bad;

    CByteArray bytes;
    // Writing at index GetSize() appends: 9 lands at index 0, then 12 at index 1.
    bytes.SetAtGrow(bytes.GetSize(), 9);
    bytes.SetAtGrow(bytes.GetSize(), 12);
    EXPECT_EQ(bytes.GetSize(), 2);
    EXPECT_EQ(bytes.GetAt(1), 12);
    EXPECT_THROW(bytes.GetAt(2), CInvalidArgException);
    bytes.SetSize(0, -1);
    EXPECT_EQ(bytes.GetSize(), 0);
    EXPECT_THROW(bytes.GetAt(0), CInvalidArgException);
}

TEST(state_model, array_adds_a_copy_of_its_own_element_while_growing) {
    CArray<int> numbers;
    numbers.Add(7);
    // Each pass adds the current last element, which lives in the storage that growing may
    // replace, so its value must survive the move.
    for (int i = 0; i < 40; ++i) numbers.Add(numbers[i]);
    for (int i = 0; i < numbers.GetSize(); ++i) ASSERT_EQ(numbers[i], 7) << i;
}

}  // namespace

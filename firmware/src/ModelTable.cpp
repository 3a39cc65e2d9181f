// The models the operator can pick. The list's selection index is the row number, so rows are
// only ever appended. Lab rows (KESTREL_LAB_MODELS builds only) come after the shipped row.
#include "kestrel/firmware/Catalogue.h"
#include "kestrel/i18n/Translation.h"

#include <iterator>

namespace kestrel {

namespace {

constexpr std::string_view kMvanInterfaces[] = {
    trNoop("PS2键盘"), trNoop("UART接口"), trNoop("USB键盘"), trNoop("USB转UART"), "",
};

#if defined(KESTREL_LAB_MODELS)
#include "LabModelLists.inc"
#endif

// Row 0 is the one row that ships; lab rows, where compiled in, follow it.
constexpr std::size_t kShippedRows = 1;

constexpr ModelRecord kModels[] = {
    {
        .linkMode = 0,
        .imageIndex = 7,
        .reserved = 0,
        .optionMask = 0,
        .modelName = "MVAN",
        .defaultInterface = 2,
        .defaultBeepHz = 2048,
        .interfaceNames = kMvanInterfaces,
        .defaultVersionText = "Decoder Q7 V7.94",
        .defaultDate = "20171123",
        .selectPrompt = trNoop(
            "请按以下步骤操作:\r\n1. 点击\"开始更新\"按钮\r\n2. 按住扫描枪开关\r\n3. 连接到电脑\r\n"),
        .jobPrompt = trNoop("请按以下步骤操作:\r\n1. 按住开关\r\n2. 连接到电脑\r\n\r\n等待设备连接..."),
    },
#if defined(KESTREL_LAB_MODELS)
#include "LabModelRows.inc"
#endif
};

} // namespace

std::span<const ModelRecord> ModelTable() { return kModels; }
bool ModelListAlwaysSelectable() { return std::size(kModels) > kShippedRows; }
std::span<const ModelRecord> ShippedModelTable() { return std::span<const ModelRecord>(kModels).first(kShippedRows); }

} // namespace kestrel

// No control cuts its text: the placement rule on small templates, then both dialogs as
// built, on the built-in models and on a row with long texts. Every control's best size for
// what it shows (a list: each of its entries) must fit in its rectangle, and the template's
// arrangement must hold (what was left of or above another control still is, what a group
// box held it still holds). CTest runs these at the default scale and at 150 %.
#include <wx/frame.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "WindowHarness.h"
#include "kestrel/app/AboutDlg.h"
#include "kestrel/app/DialogTemplate.h"
#include "kestrel/app/TemplateLayout.h"
#include "kestrel/i18n/Translation.h"

namespace kestrel::test {
namespace {

using app::ControlKind;
using app::ControlTemplate;
using app::DialogRect;
using app::LayoutItem;
using app::PixelRect;

// --- The placement rule ------------------------------------------------------------------

int TwiceX(int du) { return 2 * du; }
int ThriceY(int du) { return 3 * du; }

app::TemplateLayout Place(std::initializer_list<LayoutItem> items, DialogRect size = {0, 0, 100, 60}) {
    return app::LayOutTemplate(std::vector<LayoutItem>(items), size, TwiceX, ThriceY);
}

TEST(LayoutRule, WithinTheTemplateEveryRectangleIsTheTemplatesInPixels) {
    const auto layout = Place({{{10, 10, 20, 8}, 40, 24}, {{40, 10, 20, 8}, 0, 0}, {{5, 5, 60, 20}, 30, 30}});
    EXPECT_EQ(layout.rects, (std::vector<PixelRect>{{20, 30, 40, 24}, {80, 30, 40, 24}, {10, 15, 120, 60}}));
    EXPECT_EQ(layout.clientWidth, 200);
    EXPECT_EQ(layout.clientHeight, 180);
}

TEST(LayoutRule, AGrowingControlMovesWhatIsRightOfAndBelowItAndItsGroupGrows) {
    // a and b in a group, c below a, d far right of the group.
    const DialogRect a{10, 10, 20, 8}, b{40, 10, 20, 8}, c{10, 30, 20, 8}, group{5, 5, 60, 20}, d{80, 10, 10, 8};
    struct Case {
        const char *name;
        int aWidth, aHeight; // a's minimum
        int dx, dy;          // how far the lines after a's right / bottom edge move
    };
    const Case cases[] = {
        {"fits", 40, 24, 0, 0},
        {"wider", 70, 24, 30, 0},
        {"taller", 40, 30, 0, 6},
        {"both", 41, 25, 1, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const auto r = Place({{a, k.aWidth, k.aHeight}, {b, 0, 0}, {c, 0, 0}, {group, 0, 0}, {d, 0, 0}}).rects;
        EXPECT_EQ(r[0], (PixelRect{20, 30, 40 + k.dx, 24 + k.dy})) << "a gets its minimum";
        EXPECT_EQ(r[1], (PixelRect{80 + k.dx, 30, 40, 24 + k.dy})) << "b moves right, shares a's bottom edge";
        EXPECT_EQ(r[2], (PixelRect{20, 90 + k.dy, 40 + k.dx, 24})) << "c moves down, shares a's right edge";
        EXPECT_EQ(r[3], (PixelRect{10, 15, 120 + k.dx, 60 + k.dy})) << "the group still holds a and b";
        EXPECT_EQ(r[4], (PixelRect{160 + k.dx, 30, 20, 24 + k.dy})) << "d keeps its gap to the group";
    }
}

TEST(LayoutRule, GrowthIsCarriedAcrossOverlappingSpansAndTheDialogGrows) {
    // A label then an edit on one row, a wide box below spanning both: the box widens with
    // the row, and the dialog keeps its margin right of the box.
    const auto layout = Place({{{0, 0, 10, 8}, 50, 0}, {{12, 0, 20, 8}, 60, 0}, {{0, 10, 40, 8}, 0, 0}},
                              {0, 0, 50, 20});
    ASSERT_EQ(layout.rects.size(), 3u);
    EXPECT_EQ(layout.rects[0], (PixelRect{0, 0, 50, 24}));
    EXPECT_EQ(layout.rects[1], (PixelRect{54, 0, 60, 24}));
    EXPECT_EQ(layout.rects[2], (PixelRect{0, 30, 130, 24}));
    EXPECT_EQ(layout.clientWidth, 150);
    EXPECT_EQ(layout.clientHeight, 60);
}

// --- The dialogs as built --------------------------------------------------------------

// A control's best size for `text` as the toolkit reports it for a fresh control of the same
// kind, style and font in a frame of the test's own.
class Measure {
public:
    Measure() : frame_(new wxFrame(nullptr, wxID_ANY, "measure")) {}
    ~Measure() { frame_->Destroy(); }

    wxSize best(ControlKind kind, const wxWindow &control, const wxString &text) const {
        wxWindow *twin = nullptr;
        const long style = control.GetWindowStyleFlag();
        switch (kind) {
        case ControlKind::Edit: {
            auto *edit = new wxTextCtrl(frame_, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, style);
            edit->SetFont(control.GetFont());
            const wxSize size = edit->GetSizeFromTextSize(edit->GetTextExtent(text).x);
            edit->Destroy();
            return size;
        }
        case ControlKind::DropList: {
            auto *list = new wxChoice(frame_, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, style);
            list->Append(text);
            twin = list;
            break;
        }
        case ControlKind::PushButton:
            twin = new wxButton(frame_, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style);
            break;
        case ControlKind::CheckBox:
            twin = new wxCheckBox(frame_, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style);
            break;
        case ControlKind::GroupBox:
            twin = new wxStaticBox(frame_, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style);
            break;
        case ControlKind::Label:
            twin = new wxStaticText(frame_, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style);
            break;
        case ControlKind::Icon:
            return wxDynamicCast(&control, wxStaticBitmap)->GetBitmap().GetSize();
        }
        twin->SetFont(control.GetFont());
        const wxSize size = twin->GetBestSize();
        twin->Destroy();
        return size;
    }

private:
    wxFrame *frame_;
};

std::string Describe(const ControlTemplate &item, const wxString &text) {
    return "id " + std::to_string(item.id) + " [" + text.utf8_string() + "]";
}

// Every control of `dialog`, created from `items` in this order, shows its text whole, and
// the arrangement of the template holds.
void ExpectNothingCut(wxWindow &dialog, std::span<const ControlTemplate> items) {
    const Measure measure;
    std::vector<wxRect> placed;
    for (wxWindow *child : dialog.GetChildren())
        placed.push_back(child->GetRect());
    ASSERT_EQ(placed.size(), items.size());
    const wxRect client(wxPoint(0, 0), dialog.GetClientSize());

    std::size_t at = 0;
    for (wxWindow *child : dialog.GetChildren()) {
        const ControlTemplate &item = items[at];
        const wxRect rect = placed[at++];
        std::vector<wxString> texts;
        if (auto *list = wxDynamicCast(child, wxChoice)) {
            for (unsigned i = 0; i < list->GetCount(); ++i)
                texts.push_back(list->GetString(i));
        } else if (auto *edit = wxDynamicCast(child, wxTextCtrl)) {
            if (edit->IsMultiLine())
                continue; // the message view scrolls its text both ways
            texts.push_back(edit->GetValue());
        } else {
            texts.push_back(child->GetLabel());
        }
        for (const wxString &text : texts) {
            const wxSize best = measure.best(item.kind, *child, text);
            EXPECT_LE(best.x, rect.width) << Describe(item, text);
            EXPECT_LE(best.y, rect.height) << Describe(item, text);
        }
        EXPECT_TRUE(client.Contains(rect)) << Describe(item, child->GetLabel());
    }

    // Left of, above and inside, as in the template.
    for (std::size_t i = 0; i < items.size(); ++i)
        for (std::size_t j = 0; j < items.size(); ++j) {
            if (i == j)
                continue;
            const DialogRect &a = items[i].rect, &b = items[j].rect;
            const wxRect &p = placed[i], &q = placed[j];
            SCOPED_TRACE(Describe(items[i], "") + " against " + Describe(items[j], ""));
            if (a.x + a.width <= b.x) {
                EXPECT_LE(p.GetRight(), q.GetLeft());
            }
            const bool list = items[i].kind == ControlKind::DropList; // its template height is the opened list
            if (a.y + a.height <= b.y && !list) {
                EXPECT_LE(p.GetBottom(), q.GetTop());
            }
            if (items[j].kind == ControlKind::GroupBox && b.x <= a.x && a.x + a.width <= b.x + b.width && b.y <= a.y &&
                a.y + a.height <= b.y + b.height) {
                EXPECT_TRUE(q.Contains(p));
            }
        }
}

constexpr std::string_view kLongInterfaces[] = {"USB键盘", "一个很长很长的接口名称 (long entry)", ""};
constexpr ModelRecord kLongRows[] = {
    {1, 2, 0, 0xFFF, "A MODEL NAME FAR LONGER THAN ITS BOX 长型号", 1, 65535, kLongInterfaces,
     "VERSION TEXT OF 30 CHARACTERS", "20991231", "select long", "job long"},
};

class LayoutTest : public WindowTest {
protected:
    // Each row of the list in turn, with the panel as the row shows it.
    void ExpectEveryRowFits() {
        for (unsigned row = 0; row < list(IDC_MODEL)->GetCount(); ++row) {
            SCOPED_TRACE("model row " + std::to_string(row));
            Choose(IDC_MODEL, int(row));
            ExpectNothingCut(*dialog, app::MainDialogTemplate());
        }
    }
};

TEST_F(LayoutTest, MainWindowOnTheBuiltInModels) {
    Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); });
    ExpectEveryRowFits();
    // The captions of a running job fit as well.
    dialog->setText(IDC_START, u"点击停止");
    ExpectNothingCut(*dialog, app::MainDialogTemplate());
}

TEST_F(LayoutTest, MainWindowGrowsForLongTexts) {
    Open([](Hub &hub) {
        hub.useLinkFunctions(FakeLink());
        hub.setModelTable(kLongRows);
    });
    const wxSize floor = dialog->ConvertDialogToPixels(wxSize(279, 229));
    EXPECT_GT(dialog->GetClientSize().x, floor.x) << "the long model name needs a wider window";
    ExpectEveryRowFits();
    dialog->control(IDC_CHANNEL)->Show();
    dialog->setText(IDC_COUNT, u"4294967295");
    ExpectNothingCut(*dialog, app::MainDialogTemplate());
}

TEST_F(LayoutTest, AboutBoxShowsTheWholeVersion) {
    Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); });
    CAboutDlg about(dialog.get());
    ExpectNothingCut(about, app::AboutDialogTemplate());
}

TEST_F(LayoutTest, EnglishTextsFitToo) {
    ASSERT_TRUE(SelectLanguage(Language::English));
    Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); });
    ExpectEveryRowFits();
    dialog->setText(IDC_START, Utf16FromUtf8(tr("点击停止")));
    ExpectNothingCut(*dialog, app::MainDialogTemplate());
    {
        CAboutDlg about(dialog.get());
        ExpectNothingCut(about, app::AboutDialogTemplate());
    }
    CloseAndWait();
    SelectLanguage(Language::Own);
}

} // namespace
} // namespace kestrel::test

// Every text of the window as GTK draws it: scaled as the display's text setting asks (the
// fixed-pitch font of the value fields and the message view too, still fixed-pitch), each
// label on the baseline of the control beside it, and no caret in the read-only message view.
// CTest runs these at the default scale, with GDK_SCALE=2 and with GDK_DPI_SCALE=1.5.
#include <cmath>
#include <map>
#include <optional>

#include <gtk/gtk.h>

#include "WindowHarness.h"
#include "kestrel/app/DialogTemplate.h"
#include "kestrel/i18n/Translation.h"

namespace kestrel::test {
namespace {

GtkWidget *FindDescendant(GtkWidget *widget, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    struct Search {
        GType type;
        GtkWidget *found;
    } search{type, nullptr};
    // forall: a combo box's button and cell view are internal children.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget *child, gpointer data) {
            auto *s = static_cast<Search *>(data);
            if (!s->found)
                s->found = FindDescendant(child, s->type);
        },
        &search);
    if (!search.found && GTK_IS_FRAME(widget)) // a frame's label is not among its children
        if (GtkWidget *label = gtk_frame_get_label_widget(GTK_FRAME(widget)))
            return FindDescendant(label, type);
    return search.found;
}

// One control's text as GTK lays it out.
struct Drawn {
    double emPixels = 0;     // its font's size in device pixels
    int baseline = 0;        // of its first line, in the toplevel's logical pixels
    bool fixedPitch = false; // "iiii" as wide as "MMMM"
};

int Baseline(PangoLayout *layout) { return pango_layout_get_baseline(layout) / PANGO_SCALE; }

int TopOf(GtkWidget *widget) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
    return y;
}

int WidthOf(GtkWidget *widget, const PangoFontDescription *font, const char *text) {
    PangoLayout *layout = gtk_widget_create_pango_layout(widget, text);
    pango_layout_set_font_description(layout, font);
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width;
}

std::optional<Drawn> DrawnText(wxWindow &control, const wxString &text) {
    GtkWidget *handle = control.GetHandle();
    GtkWidget *widget = nullptr;
    PangoLayout *layout = nullptr;
    bool created = false; // `layout` is ours
    int baseline = 0;
    if ((widget = FindDescendant(handle, GTK_TYPE_ENTRY))) {
        layout = gtk_entry_get_layout(GTK_ENTRY(widget));
        int x = 0, y = 0;
        gtk_entry_get_layout_offsets(GTK_ENTRY(widget), &x, &y); // from the entry's origin
        baseline = TopOf(widget) + y + Baseline(layout);
    } else if ((widget = FindDescendant(handle, GTK_TYPE_TEXT_VIEW))) {
        layout = gtk_widget_create_pango_layout(widget, text.utf8_str());
        created = true;
    } else if ((widget = FindDescendant(handle, GTK_TYPE_CELL_VIEW))) {
        // A closed list's cell draws its text centred in the cell view.
        layout = gtk_widget_create_pango_layout(widget, text.utf8_str());
        created = true;
        PangoRectangle logical;
        pango_layout_get_pixel_extents(layout, nullptr, &logical);
        baseline = TopOf(widget) + (gtk_widget_get_allocated_height(widget) - logical.height) / 2 + Baseline(layout);
    } else if ((widget = FindDescendant(handle, GTK_TYPE_LABEL))) {
        layout = gtk_label_get_layout(GTK_LABEL(widget));
        int x = 0, y = 0;
        gtk_label_get_layout_offsets(GTK_LABEL(widget), &x, &y); // in its window's coordinates
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        baseline = TopOf(widget) + y - allocation.y + Baseline(layout);
    } else {
        return std::nullopt;
    }
    PangoContext *context = pango_layout_get_context(layout);
    const PangoFontDescription *font = pango_layout_get_font_description(layout);
    if (!font)
        font = pango_context_get_font_description(context);
    double pixels = pango_font_description_get_size(font) / double(PANGO_SCALE);
    if (!pango_font_description_get_size_is_absolute(font))
        pixels *= pango_cairo_context_get_resolution(context) / 72.0;
    const Drawn drawn{pixels * gtk_widget_get_scale_factor(widget), baseline,
                      WidthOf(widget, font, "iiii") == WidthOf(widget, font, "MMMM")};
    if (created)
        g_object_unref(layout);
    return drawn;
}

// What a control of the window shows as its text.
wxString Shown(wxWindow &control) {
    if (auto *edit = wxDynamicCast(&control, wxTextCtrl))
        return edit->GetValue().BeforeFirst('\n');
    if (auto *list = wxDynamicCast(&control, wxChoice))
        return list->GetStringSelection();
    return control.GetLabel();
}

double Resolution() { return gdk_screen_get_resolution(gdk_screen_get_default()); }

// The screen's font resolution for a while, as a desktop's text scale sets it for GTK.
class FontResolution {
public:
    explicit FontResolution(double dpi) : before_(Resolution()) {
        gdk_screen_set_resolution(gdk_screen_get_default(), dpi);
    }
    ~FontResolution() { gdk_screen_set_resolution(gdk_screen_get_default(), before_); }

private:
    double before_;
};

class TextTest : public WindowTest {
protected:
    // Every control's text, by its place in the window's template.
    std::map<std::size_t, Drawn> DrawnTexts() {
        std::map<std::size_t, Drawn> texts;
        std::size_t at = 0;
        for (wxWindow *child : dialog->GetChildren()) {
            if (child->IsShown() && !Shown(*child).empty())
                if (const std::optional<Drawn> drawn = DrawnText(*child, Shown(*child)))
                    texts[at] = *drawn;
            ++at;
        }
        return texts;
    }

    void ExpectTextsScaled() {
        Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); });
        const double scale = Resolution() / 96.0;
        const std::map<std::size_t, Drawn> scaled = DrawnTexts();
        CloseAndWait();
        dialog.reset();
        std::map<std::size_t, Drawn> plain;
        {
            const FontResolution at96(96);
            ASSERT_DOUBLE_EQ(Resolution(), 96.0);
            Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); });
            plain = DrawnTexts();
            CloseAndWait();
        }
        ASSERT_EQ(scaled.size(), plain.size());
        ASSERT_GE(scaled.size(), 20u) << "the window's texts were not found";
        const auto items = app::MainDialogTemplate();
        const std::vector<int> fixed = {IDC_FREQ, IDC_BEEP_LEN, IDC_DATE, IDC_VERSION, IDC_MSG_VIEW};
        for (const auto &[at, text] : scaled) {
            SCOPED_TRACE("template item " + std::to_string(at) + " (id " + std::to_string(items[at].id) + ")");
            EXPECT_NEAR(text.emPixels, plain.at(at).emPixels * scale, 1.0);
            if (std::find(fixed.begin(), fixed.end(), items[at].id) != fixed.end()) {
                EXPECT_TRUE(text.fixedPitch) << "the value fields and the message view keep a fixed-pitch font";
            }
        }
    }
};

TEST_F(TextTest, EveryTextFollowsTheDisplaysTextScale) {
    ExpectTextsScaled();
    ASSERT_TRUE(SelectLanguage(Language::English));
    ExpectTextsScaled();
    SelectLanguage(Language::Own);
}

// The template's labels and the one-line control each names or gives the unit of.
constexpr std::pair<std::string_view, int> kLabelled[] = {
    {"选择型号", IDC_MODEL}, {"声音频率", IDC_FREQ}, {"Hz", IDC_FREQ},          {"声音长度", IDC_BEEP_LEN},
    {"ms", IDC_BEEP_LEN},    {"生产日期", IDC_DATE}, {"默认接口", IDC_IFACE},   {"串口速率", IDC_BAUD},
    {"bps", IDC_BAUD},       {"默认语言", IDC_LANG}, {"显示版本", IDC_VERSION},
};

TEST_F(TextTest, LabelsStandOnTheBaselineOfTheControlBesideThem) {
    for (const Language language : {Language::Own, Language::English}) {
        ASSERT_TRUE(SelectLanguage(language));
        Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); });
        const auto items = app::MainDialogTemplate();
        const wxWindowList &children = dialog->GetChildren();
        ASSERT_EQ(children.size(), items.size());
        for (const auto &[caption, id] : kLabelled) {
            SCOPED_TRACE(std::string(caption));
            const auto item = std::find_if(items.begin(), items.end(),
                                           [&](const auto &i) { return i.text == caption; });
            ASSERT_NE(item, items.end());
            wxWindow *label = children[std::size_t(item - items.begin())];
            const std::optional<Drawn> labelText = DrawnText(*label, label->GetLabel());
            const std::optional<Drawn> controlText = DrawnText(*dialog->control(id), Shown(*dialog->control(id)));
            ASSERT_TRUE(labelText && controlText);
            EXPECT_NEAR(labelText->baseline, controlText->baseline, 1);
        }
        CloseAndWait();
        dialog.reset();
    }
    SelectLanguage(Language::Own);
}

TEST_F(TextTest, TheReadOnlyMessageViewShowsNoCaret) {
    Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); });
    GtkWidget *view = FindDescendant(dialog->control(IDC_MSG_VIEW)->GetHandle(), GTK_TYPE_TEXT_VIEW);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_has_focus(view); })) << "the view has the focus at start";
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(view)));
    EXPECT_FALSE(gtk_text_view_get_cursor_visible(GTK_TEXT_VIEW(view)));
}

} // namespace
} // namespace kestrel::test

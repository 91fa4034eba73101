#include "launcher/interface/launcher_app.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include "common/screen_video_drivers.h"
#include "launcher/interface/fonts.h"

namespace Launcher::Interface {

namespace {

double secondsSince(u64 counter) {
    return static_cast<double>(SDL_GetPerformanceCounter() - counter) /
           static_cast<double>(SDL_GetPerformanceFrequency());
}

// The interface's caret blink: shown from its reset to 0.8 s, then hidden 0.4 s of every 1.2 s.
constexpr double caretShownFor = 0.8;
constexpr double caretPeriod = 1.2;

bool caretShownAt(double phase) {
    return phase <= caretShownFor || std::fmod(phase, caretPeriod) <= caretShownFor;
}

} // namespace

LauncherApp::LauncherApp(LauncherEngine& engine) : engine(engine) {
    engine.objectWillChange = [this] { engineChanged = true; };
    // Work posted from another thread wakes the wait for events.
    const auto wake = [] {
        SDL_Event event{};
        event.type = wakeEvent;
        SDL_PushEvent(&event);
    };
    engine.mainQueue()->setWake(wake);
    setFontsBakedHook(wake);
    engine.titleHook = [this](const std::string& title) {
        if (window_ != nullptr) {
            SDL_SetWindowTitle(window_, title.c_str());
        }
    };
    engine.folderChooser = [this](const std::string& title,
                                  const std::optional<std::filesystem::path>& start,
                                  std::function<void(std::optional<std::filesystem::path>)> done) {
        chooser_.open(title, start, std::move(done));
    };
}

LauncherApp::~LauncherApp() {
    engine.mainQueue()->setWake(nullptr);
    engine.objectWillChange = nullptr;
    engine.titleHook = nullptr;
    engine.folderChooser = nullptr;
    view_.reset();
    stopFonts();
    setFontsBakedHook(nullptr);
    if (imguiReady) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
    }
    if (context != nullptr) {
        SDL_GL_DeleteContext(context);
    }
    if (window_ != nullptr) {
        SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}

bool reachDisplay(std::string& error) {
    Common::PreferScreenVideoDrivers();
    // An X server resets when its last client leaves and refuses connections for a moment
    // meanwhile: a start just after another program ended would miss a display that is there.
    constexpr u32 patience = 2000;
    const u32 start = SDL_GetTicks();
    const bool named =
        std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    while (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        if (!named || SDL_GetTicks() - start >= patience) {
            const auto variable = [](const char* name) {
                const char* value = std::getenv(name);
                return std::string{name} + "=" + (value != nullptr ? value : "(unset)");
            };
            error = std::string{"no display reached ("} + variable("DISPLAY") + ", " +
                    variable("WAYLAND_DISPLAY") + "): " + SDL_GetError();
            return false;
        }
        SDL_Delay(20);
    }
    return true;
}

bool LauncherApp::open(std::string& error) {
    openCounter = SDL_GetPerformanceCounter();
    if (!reachDisplay(error)) {
        return false;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // Within the screen's work area, smaller than its own sizes on a small screen: the sidebar
    // shrinks its cover and the settings column scrolls.
    int width = defaultWidth;
    int height = defaultHeight;
    int x = SDL_WINDOWPOS_CENTERED;
    int y = SDL_WINDOWPOS_CENTERED;
    SDL_Rect area{};
    if (SDL_GetDisplayUsableBounds(0, &area) == 0 && area.w > 0 && area.h > 0) {
        width = std::min(width, area.w);
        height = std::min(height, area.h);
        leastWidth = std::min(leastWidth, area.w);
        leastHeight = std::min(leastHeight, area.h);
        x = area.x + (area.w - width) / 2;
        y = area.y + (area.h - height) / 2;
    }
    window_ = SDL_CreateWindow("", x, y, width, height,
                               SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
    if (window_ == nullptr) {
        error = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    // A window manager's frame comes on top of the size; the whole frame goes within the area.
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
    if (area.w > 0 && SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) == 0 &&
        (width + left + right > area.w || height + top + bottom > area.h)) {
        width = std::min(width, area.w - left - right);
        height = std::min(height, area.h - top - bottom);
        leastWidth = std::min(leastWidth, width);
        leastHeight = std::min(leastHeight, height);
        SDL_SetWindowSize(window_, width, height);
        SDL_SetWindowPosition(window_, area.x + left + (area.w - left - right - width) / 2,
                              area.y + top + (area.h - top - bottom - height) / 2);
    }
    SDL_SetWindowMinimumSize(window_, leastWidth, leastHeight);
    context = SDL_GL_CreateContext(window_);
    if (context == nullptr) {
        error = SDL_GetError();
        return false;
    }
    SDL_GL_MakeCurrent(window_, context);
    SDL_GL_SetSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    OmbrelTheme::applyToImGui(ImGui::GetStyle());
    loadFonts(io);
    ImGui_ImplSDL2_InitForOpenGL(window_, context);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    imguiReady = true;
    view_ = std::make_unique<ContentView>(engine, chooser_, eventMonitor);
    view_->windowAlerts = [this](ModalPresenter& presenter) { quitAlert(presenter); };
    lastCounter = SDL_GetPerformanceCounter();
    return true;
}

double LauncherApp::sinceOpen() const {
    return static_cast<double>(SDL_GetPerformanceCounter() - openCounter) /
           static_cast<double>(SDL_GetPerformanceFrequency());
}

// The minimum size is only a hint to a window manager; without one the window could be made
// smaller still.
void LauncherApp::enforceMinimumSize() {
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    if (width < leastWidth || height < leastHeight) {
        SDL_SetWindowSize(window_, std::max(width, leastWidth), std::max(height, leastHeight));
    }
}

void LauncherApp::trackMouse(const SDL_Event& event) {
    const auto button = [&](u8 sdlButton) -> int {
        switch (sdlButton) {
        case SDL_BUTTON_LEFT:
            return 0;
        case SDL_BUTTON_RIGHT:
            return 1;
        case SDL_BUTTON_MIDDLE:
            return 2;
        default:
            return -1;
        }
    };
    switch (event.type) {
    case SDL_MOUSEMOTION:
        mouse = ImVec2{static_cast<float>(event.motion.x), static_cast<float>(event.motion.y)};
        mouseInside = true;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        mouse = ImVec2{static_cast<float>(event.button.x), static_cast<float>(event.button.y)};
        mouseInside = true;
        const int index = button(event.button.button);
        if (index >= 0) {
            held[index] = event.type == SDL_MOUSEBUTTONDOWN;
            pressedThisFrame[index] |= held[index];
        }
        break;
    }
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_LEAVE) {
            mouseInside = false;
        }
        break;
    default:
        break;
    }
}

namespace {

constexpr u16 modifierKeys = KMOD_SHIFT | KMOD_CTRL | KMOD_ALT | KMOD_GUI;

bool isKeyTransition(const SDL_Event& event) {
    return (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) && event.key.repeat == 0;
}

} // namespace

// The interface reads keys as a state once a frame: a key event that would overwrite a key or
// the modifiers the coming frame has not shown yet waits for the frame after it.
bool LauncherApp::overwritesUnshownKey(const SDL_Event& event) const {
    if (!isKeyTransition(event) || keysChanged.empty()) {
        return false;
    }
    return keysChanged.contains(event.key.keysym.scancode) ||
           (event.key.keysym.mod & modifierKeys) != frameModifiers;
}

// Takes the waiting events; true when one of them was the user's or the window system's (not
// a wake-up of the main queue).
bool LauncherApp::pollEvents() {
    bool any = false;
    SDL_Event event;
    SDL_PumpEvents();
    while (SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        if (overwritesUnshownKey(event)) {
            keyWaits = true;
            break;
        }
        SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        if (event.type == wakeEvent) {
            continue;
        }
        any = true;
        lastInputCounter = SDL_GetPerformanceCounter();
        if (eventMonitor && (event.type == SDL_KEYDOWN || event.type == SDL_MOUSEBUTTONDOWN)) {
            // A copy: the handler may remove itself.
            const EventMonitor handler = eventMonitor;
            if (handler(event)) {
                continue;
            }
        }
        trackMouse(event);
        mouseChanged |= event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP;
        ImGui_ImplSDL2_ProcessEvent(&event);
        if (isKeyTransition(event)) {
            // The modifiers as they were at this key, not as they are after the queued ones.
            const u16 mod = event.key.keysym.mod;
            ImGuiIO& io = ImGui::GetIO();
            io.KeyShift = (mod & KMOD_SHIFT) != 0;
            io.KeyCtrl = (mod & KMOD_CTRL) != 0;
            io.KeyAlt = (mod & KMOD_ALT) != 0;
            io.KeySuper = (mod & KMOD_GUI) != 0;
            frameModifiers = mod & modifierKeys;
            keysChanged.insert(event.key.keysym.scancode);
            keyWentDown |= event.type == SDL_KEYDOWN;
        }
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
            // Files put in place while another program had the focus.
            engine.refreshGameFiles();
            chooser_.reread();
        }
        if (event.type == SDL_QUIT ||
            (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
             event.window.windowID == SDL_GetWindowID(window_))) {
            requestQuit();
        }
    }
    return any;
}

void LauncherApp::update() {
    enforceMinimumSize();
    engine.mainQueue()->drain();
    if (quitStopping && !done) {
        // A cancelled import has put every item back, or finished its swaps, once it has ended.
        done = quitImport ? !*engine.isImporting : engine.terminateForQuit();
    }
    // A game or an import that ended meanwhile leaves nothing to ask about.
    if (quitAsking && !quitStopping && !*engine.isRunning && !*engine.isImporting) {
        quitAsking = false;
    }
    if (imguiReady) {
        upkeepFonts();
    }
}

// A bake of new glyphs that has finished is put in place, and the frame drawn again with them.
void LauncherApp::upkeepFonts() {
    if (rebuildFontsIfNeeded(ImGui::GetIO())) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        framesWanted = std::max(framesWanted, 1);
    }
    if (shownOnce && startup_.complete < 0 && fontsComplete()) {
        startup_.complete = sinceOpen();
    }
}

void LauncherApp::frame(float frameTime) {
    pollEvents();
    update();
    draw(frameTime);
}

void LauncherApp::draw(float frameTime) {
    ImGuiIO& io = ImGui::GetIO();
    // The first frame shows with the launcher's own glyphs and without images; what is slow to
    // build comes after it.
    if (shownOnce && !slowStarted) {
        slowStarted = true;
        completeFonts();
        engineChanged = true;
    }
    if (shownOnce && engineChanged) {
        engineChanged = false;
        view_->refreshImages();
    }
    upkeepFonts();

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    const u64 counter = SDL_GetPerformanceCounter();
    const float measured = static_cast<float>(counter - lastCounter) /
                           static_cast<float>(SDL_GetPerformanceFrequency());
    lastCounter = counter;
    io.DeltaTime = frameTime > 0 ? frameTime : std::max(measured, 1e-4f);
    io.MousePos = mouseInside ? mouse : ImVec2{-FLT_MAX, -FLT_MAX};
    io.ConfigInputTextCursorBlink = secondsSince(lastInputCounter) < caretBlinkTime;
    keysChanged.clear();
    keyWentDown = false;
    keyWaits = false;
    // A press and its release taken together: the press now, the release in the next frame.
    mouseChanged = false;
    for (int i = 0; i < 3; ++i) {
        io.MouseDown[i] = held[i] || pressedThisFrame[i];
        mouseChanged |= pressedThisFrame[i] && !held[i];
        pressedThisFrame[i] = false;
    }

    ImGui::NewFrame();
    frameRects().clear();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_MenuBar |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar(3);
    const L10n l10n = engine.l10n();
    menuBar(l10n);
    const ImRect whole{viewport->Pos,
                       ImVec2{viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y}};
    const ImRect area{ImVec2{whole.Min.x, ImGui::GetCursorScreenPos().y}, whole.Max};
    view_->draw(whole, area);
    view_->present(presenter);
    ImGui::End();

    ImGui::Render();
    animating = takeAnimationRequest();
    typing = io.WantTextInput;
    caretShown = !io.ConfigInputTextCursorBlink ||
                 caretShownAt(ImGui::GetCurrentContext()->InputTextState.CursorAnim);
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(OmbrelTheme::bg.r, OmbrelTheme::bg.g, OmbrelTheme::bg.b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (captureNextFrame) {
        captureNextFrame = false;
        RgbaImage image{width, height,
                        std::vector<u8>(static_cast<std::size_t>(width) * height * 4)};
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
        // OpenGL's rows run bottom to top.
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        for (int y = 0; y < height / 2; ++y) {
            std::swap_ranges(image.pixels.begin() + static_cast<std::ptrdiff_t>(y * row),
                             image.pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                             image.pixels.begin() +
                                 static_cast<std::ptrdiff_t>((height - 1 - y) * row));
        }
        capture = std::move(image);
    }
    SDL_GL_SwapWindow(window_);
    ++framesDrawn_;
    if (!shownOnce) {
        shownOnce = true;
        glFinish();
        startup_.firstContent = sinceOpen();
    }
}

// The quit's alert, over any sheet.
void LauncherApp::quitAlert(ModalPresenter& presenter) {
    const L10n l10n = engine.l10n();
    presenter.modal("##quitRunning", quitAsking, 400, [&] {
        if (quitImport) {
            if (quitStopping) {
                alertBody(l10n.alertQuitImportingTitle(), l10n.alertQuitImportStoppingMsg(), {});
                return false;
            }
            const bool closed = alertBody(
                l10n.alertQuitImportingTitle(), l10n.alertQuitImportingMsg(),
                {{"quit.stopImportAndQuit", l10n.alertStopImportAndQuit(),
                  [&] {
                      quitStopping = true;
                      engine.cancelImport();
                  }},
                 {"quit.keepImporting", l10n.alertKeepImporting(), nullptr, false, true}});
            if (closed && !quitStopping) {
                quitAsking = false;
            }
            return closed && !quitStopping;
        }
        if (quitStopping) {
            alertBody(l10n.alertQuitRunningTitle(), l10n.alertQuitClosingMsg(), {});
            return false;
        }
        const bool closed = alertBody(l10n.alertQuitRunningTitle(), l10n.alertQuitRunningMsg(),
                                      {{"quit.stopAndQuit", l10n.alertStopAndQuit(),
                                        [&] {
                                            quitStopping = true;
                                            done = engine.terminateForQuit();
                                        }},
                                       {"quit.cancel", l10n.cancelButton(), nullptr, false, true}});
        if (closed && !quitStopping) {
            quitAsking = false;
        }
        return closed && !quitStopping;
    });
}

void LauncherApp::menuBar(const L10n& l10n) {
    if (!ImGui::BeginMenuBar()) {
        return;
    }
    ImGui::PushFont(font(FontFace::sans, 13));
    const std::string title = l10n.languageLabel() + "###languageMenu";
    const bool open = ImGui::BeginMenu(title.c_str());
    frameRects().record("menu.language", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    frameRects().describe("menu.language", l10n.languageLabel(), true, open);
    if (open) {
        for (const AppLanguage language : allCases<AppLanguage>()) {
            const std::string label{displayName(language)};
            if (ImGui::MenuItem(label.c_str(), nullptr, language == *engine.language)) {
                engine.language = language;
            }
            const std::string name = "menu.language." + std::string{rawValue(language)};
            frameRects().record(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            frameRects().describe(name, label, true, language == *engine.language);
        }
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndMenu();
    }
    ImGui::PopFont();
    ImGui::EndMenuBar();
}

void LauncherApp::requestQuit() {
    if (quitAsking || done) {
        return;
    }
    engine.saveConfiguration();
    if (!*engine.isRunning && !*engine.isImporting) {
        done = true;
        return;
    }
    // An import's copies are dropped only as a whole, and only when the user says so.
    quitImport = *engine.isImporting;
    quitAsking = true;
}

int LauncherApp::run() {
    while (!done) {
        runOnce();
    }
    return 0;
}

// Seconds until the focused field's caret is to be drawn otherwise than the last frame drew it;
// 0 when it is now, none while it does not change.
std::optional<double> LauncherApp::caretChangeIn() const {
    if (!typing) {
        return std::nullopt;
    }
    const double untilSteady = caretBlinkTime - secondsSince(lastInputCounter);
    if (untilSteady <= 0) {
        // A caret hidden when the blink stopped is drawn once more, shown.
        return caretShown ? std::nullopt : std::optional{0.0};
    }
    const double phase =
        ImGui::GetCurrentContext()->InputTextState.CursorAnim + secondsSince(lastDrawCounter);
    if (caretShownAt(phase) != caretShown) {
        return 0.0;
    }
    const double within = phase <= caretShownFor ? phase : std::fmod(phase, caretPeriod);
    // Just past the change, so that the frame drawn then shows it.
    const double next = (within <= caretShownFor ? caretShownFor : caretPeriod) - within + 0.005;
    return std::min(next, untilSteady);
}

// Frames are drawn only for a change: an event, a change of the engine (a status, a texture
// that arrived), an animation. On a software renderer a frame costs a large part of a core,
// which a running game behind the window needs more.
void LauncherApp::runOnce() {
    const u32 flags = SDL_GetWindowFlags(window_);
    const bool visible = (flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) == 0;
    const double interval = *engine.isRunning ? runningFrameInterval : frameInterval;
    const double sinceDrawn = secondsSince(lastDrawCounter);
    double wait = idleWait;
    if (quitStopping) {
        wait = quitPollInterval;
    }
    if (visible && mouseChanged) {
        wait = 0;
    } else if (visible && (framesWanted > 0 || animating)) {
        wait = std::max(0.0, interval - sinceDrawn);
    } else if (visible) {
        if (const std::optional<double> caret = caretChangeIn()) {
            wait = std::min(wait, std::max(0.0, *caret));
        }
    }
    if (wait > 0) {
        SDL_WaitEventTimeout(nullptr, static_cast<int>(std::ceil(wait * 1000)));
    }
    if (pollEvents()) {
        framesWanted = std::max(framesWanted, framesAfterInput);
    }
    update();
    if (engineChanged) {
        framesWanted = std::max(framesWanted, framesAfterInput);
    }
    const std::optional<double> caret = caretChangeIn();
    const bool caretDue = caret && *caret <= 0;
    // A key that went down, or a mouse button, is shown at once, however slow the frames are
    // meant to be.
    const bool due =
        secondsSince(lastDrawCounter) >= interval || keyWentDown || keyWaits || mouseChanged;
    if (visible && due && (framesWanted > 0 || animating || caretDue)) {
        framesWanted = std::max(framesWanted - 1, 0);
        lastDrawCounter = SDL_GetPerformanceCounter();
        draw();
    }
    if (!visible) {
        keysChanged.clear();
        keyWentDown = false;
        keyWaits = false;
        mouseChanged = false;
    }
}

} // namespace Launcher::Interface

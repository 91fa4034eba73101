/*
 * Ties each environment read to a table row at compile time. A literal converts to Name or a type
 * derived from it, whose consteval constructor finds the row through Find and turns its rule text
 * into a Rule through RuleOf; a missing row or an unfit rule stops the build. At run time Text
 * alone touches the environment, and Flag, FlagAs, Number and Real interpret what it returns.
 * Nothing is cached, so each call reads the environment anew. What holds while a switch is unset
 * comes from the caller's argument, not from the table.
 */
#pragma once

// Every VELMORA_ environment switch of the runtime, the GPU library and the launcher: its name,
// how its value is read, what holds while it is unset, and what it does. Every read names its
// switch through Name, which the compiler checks against this table, and reads it through Flag,
// Number, Real or Text below; the README's list of switches is this table (tools/switches.py
// compares them).
//
// Rules: "1" on when the value begins with 1; "1ty" on when it begins with 1, t or y; "not 0" on
// unless it begins with 0; "set" on when set, whatever the value; "non-empty" on when set and not
// empty; "non-empty, not 0" on when set, not empty and not beginning with 0; "number" the leading
// decimal number (blanks and a sign allowed; no digits read as 0); "real" the leading decimal
// fraction (no digits read as 0); "text", "path", "list", "size" and "hex" are values that the
// reading code takes apart itself; "setting K" takes the value as the settings file's key K
// would. A rule followed by words in brackets names a second reading of the same switch at the
// place the brackets name.

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace Common::Switches {

// The parsed form of a row's rule text, made by RuleOf. The first six are the on/off rules that
// FlagOf interprets. Number and Real each have a name type of their own, while the value of a Text
// or Setting switch goes to the caller as it stands.
enum class Rule : std::uint8_t {
    One,
    OneTy,
    NotZero,
    Set,
    // Differs from Set in that a variable set to nothing counts as off.
    NonEmpty,
    NonEmptyNotZero,
    Number,
    Real,
    Text, // text, path, list, size, hex
    Setting,
};

// One row of the table. Only name and rule steer the code here; fallback and meaning are wording
// for people, so changing a fallback changes no read unless the callers' unset arguments change
// with it.
struct Info {
    std::string_view name;
    // Must be a text that RuleOf accepts, optionally followed by a space and a part in brackets.
    std::string_view rule;
    std::string_view fallback; // what holds while the switch is unset
    std::string_view meaning;
};

// A switch needs a row here before code can name it. Find takes the first row whose name matches,
// so a second row for the same name would never be reached. The order of the rows does not matter
// to the lookup.
inline constexpr Info All[] = {
    {"VELMORA_AMD_PATHS_OFF", "list", "(none)",
     "turns off the named AMD-specific paths; 1 or all turns off every one"},
    {"VELMORA_ANISOTROPY", "setting anisotropy", "(the file's)",
     "overrides the settings file's anisotropy"},
    {"VELMORA_ASYNC_FENCES", "1", "off",
     "end-of-pipe fences are written by a worker instead of the command processor"},
    {"VELMORA_ASYNC_SHADERS", "setting async_shaders", "(the file's)",
     "overrides the settings file's async_shaders"},
    {"VELMORA_AUDIO", "text", "(host audio)",
     "none keeps the game silent; its audio calls are still paced in real time"},
    {"VELMORA_AUDIO_DEBUG", "path", "(none)", "writes the audio event log to the file"},
    {"VELMORA_AUDIO_DUMP", "path", "(none)",
     "writes each audio port's output to files with this prefix"},
    {"VELMORA_AUDIO_STATS", "set", "off", "prints the audio ports' statistics"},
    {"VELMORA_AUDIO_TRACE", "1", "off", "traces audio decoding jobs and file opens of audio data"},
    {"VELMORA_AUDIO_WAV_CH", "number", "2", "channels of each captured sound-graph buffer"},
    {"VELMORA_AUDIO_WAV_DIR", "path", "(none)",
     "captures the sound graph's voices and rendered buffers there as WAV files"},
    {"VELMORA_AUTO_QTE", "setting auto_qte", "(the file's)",
     "overrides the settings file's auto_qte"},
    {"VELMORA_AVPLAYER_TRACE", "set", "off", "traces the movie player"},
    {"VELMORA_BACKGROUND_WARMUP", "not 0", "on",
     "warms pipelines up in the background; 0 warms them up before the first frame"},
    {"VELMORA_BUFFER_STATS", "1", "off", "prints buffer-cache statistics each frame"},
    {"VELMORA_CAPTURE_DIR", "path", "captures in the user folder", "folder of frame captures"},
    {"VELMORA_CAPTURE_TRIGGER", "path", "(none)",
     "a frame capture is taken when this file appears; the file is removed"},
    {"VELMORA_CONFIG", "path", "ombrel4.ini", "the settings file"},
    {"VELMORA_COPY_GPU_BUFFERS", "1ty", "off",
     "copies guest buffers that the GPU reads instead of tracking them"},
    {"VELMORA_COPY_MERGE_KB", "number", "64",
     "largest gap in KiB between copy ranges that the copy-shader replacement merges"},
    {"VELMORA_COPY_THREADS", "number", "a quarter of the hardware threads",
     "workers of the copy pool (0 to 16)"},
    {"VELMORA_CPU_CHECK", "text", "on", "0 skips the processor check at start-up"},
    {"VELMORA_DCB_STATS", "1ty", "off", "prints command-buffer statistics"},
    {"VELMORA_DEBUG_MOTION", "1", "off", "shows the camera motion vectors instead of the scene"},
    {"VELMORA_DEFERRED_READBACK", "setting deferred_readback (texture cache: 1)", "(the file's)",
     "overrides the settings file's deferred_readback"},
    {"VELMORA_DIAG_DIR", "path", "out/diag", "folder of texture-cache diagnostics"},
    {"VELMORA_DIAG_IMAGES", "1", "off", "writes the render targets of diagnosed passes as images"},
    {"VELMORA_DIRECT_MEMORY_ACCESS", "1ty", "off",
     "shaders read guest memory directly where the recompiler can"},
    {"VELMORA_DMEM_MB", "number", "the console's pool", "size of the direct-memory pool in MiB"},
    {"VELMORA_DRAW_PIPE", "1", "on with more than 7 hardware threads",
     "records draws on the draw pipe's second thread; set and not 1 turns it off"},
    {"VELMORA_DUMP_DIR", "path", "out/dump", "folder of frame dumps"},
    {"VELMORA_DUMP_FRAMES", "number", "8", "frames dumped per dump trigger"},
    {"VELMORA_DUMP_SHADERS", "1ty", "off",
     "writes every guest shader and its SPIR-V module to the shader folder"},
    {"VELMORA_DUMP_TRIGGER", "path", "(none)", "frames are dumped when this file appears"},
    {"VELMORA_ENGINE_FPS", "number", "the settings' engine_fps",
     "the game engine's frame-rate cap for this run"},
    {"VELMORA_EXTRA_RESOLUTIONS", "list", "(none)",
     "render resolutions (WxH, comma-separated) added to the built-in list"},
    {"VELMORA_FAULT_WINDOW", "number", "from the device",
     "bytes of the buffer cache's fault window"},
    {"VELMORA_FILE_TRACE", "set", "off", "traces the game's file opens"},
    {"VELMORA_FPS_LIMIT", "number", "the settings' fps_limit", "frame limit of video output"},
    {"VELMORA_FRAMES_AHEAD", "setting frames_queued", "(the file's)",
     "overrides the settings file's frames_queued"},
    {"VELMORA_FRAME_CAPTURE_KEY", "1", "off", "F11 asks for a frame capture"},
    {"VELMORA_FRAME_DUMP_TRIGGER", "path", "(none)",
     "the presented frames are dumped when this file appears"},
    {"VELMORA_FRAME_STATS", "1 (frame pacing: 1ty; draw statistics: set)", "off",
     "prints stall reports and frame statistics"},
    {"VELMORA_FSR1", "setting fsr1", "(the file's)", "overrides the settings file's fsr1"},
    {"VELMORA_FSR411_DIR", "path", "fsr4_411", "folder of the FSR 4.1.1 pass replay"},
    {"VELMORA_FSR4_DIR", "path", "fsr4_shaders", "folder of the FSR 4 shaders"},
    {"VELMORA_FSR4_OPT", "not 0", "on", "0 uses the unoptimised FSR 4 shaders"},
    {"VELMORA_FSR4_PROFILE", "1", "off", "prints the FSR 4 passes' GPU times"},
    {"VELMORA_FSR4_STATS", "1", "off", "prints the FSR 4 pipelines' statistics"},
    {"VELMORA_FSR_SHARPNESS", "setting sharpness", "(the file's)",
     "overrides the settings file's sharpness"},
    {"VELMORA_FULLSCREEN", "1", "off", "a windowed display mode starts borderless"},
    {"VELMORA_FULL_BARRIERS", "1", "off",
     "every barrier waits for all commands and makes all memory visible"},
    {"VELMORA_GC_BUDGET_MB", "number", "from the device", "texture-cache memory budget in MiB"},
    {"VELMORA_GLYPHS", "text", "ombrel", "button glyphs of the menu: xbox or nintendo"},
    {"VELMORA_GPU_ID", "number", "-1", "index of the Vulkan device to use; -1 chooses"},
    {"VELMORA_GPU_LOG", "text", "warning",
     "lowest log level shown: trace, debug, info, warning, error or critical"},
    {"VELMORA_GPU_PROFILE", "1", "off", "profiles GPU work with timestamps"},
    {"VELMORA_GPU_USER_DIR", "path", "user", "the GPU library's user folder"},
    {"VELMORA_GUEST_SCALED", "non-empty", "off", "the game renders at the output size itself"},
    {"VELMORA_HDR", "1ty", "off", "allows an HDR swapchain"},
    {"VELMORA_HOT_PAGES", "1", "off", "guest pages written often are uploaded instead of tracked"},
    {"VELMORA_IME_TEXT", "text", "(none)", "text that the on-screen keyboard answers at once"},
    {"VELMORA_INPUT_MODE", "text", "(none)", "kbm_coop gives a single gamepad to user 2"},
    {"VELMORA_INTERNAL_HEIGHT", "number", "1080", "height of the internal screen"},
    {"VELMORA_INTERNAL_WIDTH", "number", "1920", "width of the internal screen"},
    {"VELMORA_INTERP_INT_FIX", "text", "from the driver",
     "0 or 1: whether interpolated integer inputs are rewritten"},
    {"VELMORA_ISA_REWRITE", "text", "what the processor lacks",
     "0 never rewrites instructions, 1 rewrites every site"},
    {"VELMORA_JITTER", "setting jitter", "(the file's)", "overrides the settings file's jitter"},
    {"VELMORA_KEY_MAP", "list", "(none)", "remaps keyboard keys (button=key, comma-separated)"},
    {"VELMORA_LANGUAGE", "number", "1", "the system language the game reads"},
    {"VELMORA_LIGHTING_TEST", "list", "(none)",
     "turns on the named lighting test switches; 1 or all turns on every one"},
    {"VELMORA_MODS_DIR", "path", "(none)", "folder whose files replace the game's"},
    {"VELMORA_MOD_TRACE", "1", "off", "traces replaced files"},
    {"VELMORA_MONITOR", "number", "the primary display",
     "index of the display the window opens on"},
    {"VELMORA_MOTION_SELECT_LOG", "1ty", "off", "logs the vertex shaders chosen for object motion"},
    {"VELMORA_MOUSE_AIM_SENSITIVITY", "setting mouse_aim_sensitivity", "(the file's)",
     "overrides the settings file's mouse_aim_sensitivity"},
    {"VELMORA_MOUSE_AIM_STYLE", "setting mouse_aim_style", "(the file's)",
     "overrides the settings file's mouse_aim_style"},
    {"VELMORA_MOUSE_LOCK", "setting mouse_lock", "(the file's)",
     "overrides the settings file's mouse_lock"},
    {"VELMORA_MOUSE_PROMPT_DISTANCE", "setting mouse_prompt_distance", "(the file's)",
     "overrides the settings file's mouse_prompt_distance"},
    {"VELMORA_NGS2_AUTOPLAY_BLOCKS", "1ty", "off",
     "the sound graph plays each block as it is added"},
    {"VELMORA_NGS2_EVENT1_PAUSES", "1ty", "off", "the sound graph's event 1 pauses a voice"},
    {"VELMORA_NGS2_NO_LOOP_BLOCKS", "1ty", "off", "the sound graph ignores block loops"},
    {"VELMORA_NGS2_PLAY_RESTARTS", "1ty", "off", "the sound graph's play event restarts a voice"},
    {"VELMORA_NGS2_TRACE", "1ty", "off", "traces the sound graph"},
    {"VELMORA_NO_MSAA", "text", "from the device",
     "1 renders multisampled targets single-sampled, 0 never"},
    {"VELMORA_NULL_GPU", "1ty", "off", "the command processor runs without the rasterizer"},
    {"VELMORA_OBJECT_MOTION", "setting object_motion", "(the file's)",
     "overrides the settings file's object_motion"},
    {"VELMORA_OBJECT_MOTION_ALL", "1 (pipeline selection: 1ty)", "off",
     "every draw writes object motion"},
    {"VELMORA_OUTPUT_RES", "size", "the settings' output_res",
     "output size (WxH) of the temporal upscaler"},
    {"VELMORA_PAD_FILE", "path", "(none)", "scripted pad input"},
    {"VELMORA_PAD_MAP", "list", "(none)",
     "remaps gamepad buttons (button=button, comma-separated)"},
    {"VELMORA_PAD_RECORD", "path", "(none)", "F9 records pad input into this file"},
    {"VELMORA_PAD_REPLAY", "path", "(none)", "the pad input the word replay in the pad file plays"},
    {"VELMORA_PARALLEL_WARMUP", "non-empty, not 0", "off", "warms pipelines up on a worker pool"},
    {"VELMORA_PARTIAL_HEIGHT_VIEWS", "not 0", "on",
     "0 gives no views of part of an image's height"},
    {"VELMORA_PERF_DIAG", "1", "off", "prints waits on the GPU"},
    {"VELMORA_PIPELINE_BINARIES", "1ty (device set-up: not 0)", "on",
     "driver pipeline binaries; set to a value that is not on, they are off"},
    {"VELMORA_PIPELINE_BINARY_ISOLATED", "1ty", "off",
     "driver pipeline binaries kept apart from the pipeline store"},
    {"VELMORA_PIPELINE_CACHE", "1ty", "on", "keeps the pipeline store on disk"},
    {"VELMORA_PIPELINE_CAPTURE_ONLY", "1ty", "off",
     "captures driver pipeline binaries without using them"},
    {"VELMORA_PIPE_SPIN_US", "number", "from the hardware threads",
     "microseconds the draw pipe's recording thread spins before it sleeps"},
    {"VELMORA_PIPE_VERIFY", "number", "0",
     "every n-th packet of the draw pipe carries the whole register file"},
    {"VELMORA_PREP_WORKERS", "number", "from the hardware threads", "draw-preparation workers"},
    {"VELMORA_PRESENT_DUMP_COUNT", "number", "1", "presents dumped per present-dump trigger"},
    {"VELMORA_PRESENT_DUMP_TRIGGER", "path", "(none)",
     "presents are dumped when this file appears"},
    {"VELMORA_PRESENT_THREAD", "not 0", "on",
     "0 presents on the vblank thread instead of a presenter worker"},
    {"VELMORA_PRESET_FILE", "path", "(none)",
     "a file read every 64 frames that sets the preset, output size and upscaler"},
    {"VELMORA_QTE_SEQUENCES", "list", "the built-in sequences",
     "stick-rotation sequences of the quick-time prompts"},
    {"VELMORA_RCAS", "setting rcas", "(the file's)", "overrides the settings file's rcas"},
    {"VELMORA_REACTIVE", "setting reactive", "(the file's)",
     "overrides the settings file's reactive"},
    {"VELMORA_REACTIVE_MAX", "setting reactive_max", "(the file's)",
     "overrides the settings file's reactive_max"},
    {"VELMORA_REACTIVE_SCALE", "setting reactive_scale", "(the file's)",
     "overrides the settings file's reactive_scale"},
    {"VELMORA_REACTIVE_THRESHOLD", "setting reactive_threshold", "(the file's)",
     "overrides the settings file's reactive_threshold"},
    {"VELMORA_READBACKS", "number", "1",
     "guest-visible GPU writes: 0 never read back, 1 read back, 2 also images"},
    {"VELMORA_READBACK_LINEAR", "1ty", "off", "linear images written by the GPU are read back"},
    {"VELMORA_RECORDER_TRACE", "1", "off",
     "traces commands recorded directly rather than through record chunks"},
    {"VELMORA_RENDER_RES", "non-empty", "(none)", "a fixed render resolution for the session"},
    {"VELMORA_RENDER_TRACE", "text", "off",
     "1 writes render_trace.log in the user folder; another value but 0 is the log's path"},
    {"VELMORA_RESTART_COMMAND", "text", "(none)", "the command run when the game asks to restart"},
    {"VELMORA_SCENE_DEBUG", "path", "(none)", "scene targets are reported when this file appears"},
    {"VELMORA_SCENE_STENCIL_BITS", "1", "off", "scene targets keep the stencil bits"},
    {"VELMORA_SQUARE_PASS", "not 0", "on", "0 drops the squaring pass of scaled MIN/MAX blends"},
    {"VELMORA_STAGING_KEEP_MB", "number", "from the device",
     "MiB of staging ring blocks kept by trimming"},
    {"VELMORA_STALE_READBACK", "setting stale_readback (texture cache: 1)", "(the file's)",
     "overrides the settings file's stale_readback"},
    {"VELMORA_STALL_MS", "real", "40",
     "frame time in milliseconds above which a frame counts as a stall"},
    {"VELMORA_STICK_PROMPTS", "text", "off",
     "keyboard or mouse answers the game's stick-rotation prompts"},
    {"VELMORA_STREAM_MEMORY", "text", "from the device",
     "device or host: where stream buffers live"},
    {"VELMORA_TAA_DIAGNOSTICS", "set", "off",
     "writes the temporal anti-aliasing inputs of dumped frames"},
    {"VELMORA_TEXTURE_HELPER", "1", "off", "binds textures on a helper thread"},
    {"VELMORA_TIME_TRACE", "set", "off", "traces the game's time calls"},
    {"VELMORA_TITLE_ARG", "text", "(none)", "the one argument a test title is started with"},
    {"VELMORA_TOGGLE_FILE", "path", "(none)",
     "a file whose number is read four times a second as the disabled-optimisations mask"},
    {"VELMORA_TRACE_SEMA", "set", "off", "traces blocking semaphore waits"},
    {"VELMORA_UI_LANGUAGE", "text", "(none)", "zh merges a system CJK font into the overlay"},
    {"VELMORA_UI_TRIGGER_VS", "hex", "(none)", "vertex-shader hash at which the UI begins"},
    {"VELMORA_UPSCALER", "text", "the settings' upscaler",
     "the upscaler: off, fsr3, fsr4, fsr411, taa or dlss; none also turns the temporal upscaler "
     "off"},
    {"VELMORA_UPSCALE_BEFORE_CS", "hex", "(none)",
     "compute-shader hash before which the scene is upscaled"},
    {"VELMORA_UPSCALE_PRESET", "setting preset", "(the file's)",
     "overrides the settings file's preset"},
    {"VELMORA_USER_DIR", "path", "the GPU library's user folder", "the runtime's user folder"},
    {"VELMORA_VBLANK_HZ", "number", "60", "vblank rate of video output"},
    {"VELMORA_VIBRATION", "setting vibration", "(the file's)",
     "overrides the settings file's vibration"},
    {"VELMORA_VK_MARKERS", "1ty", "off", "Vulkan debug markers for host and guest scopes"},
    {"VELMORA_VK_RECORD_THREAD", "not 0", "on",
     "0 records on the submitting thread instead of the recording thread"},
    {"VELMORA_VK_VALIDATION", "1ty", "off", "the Vulkan validation layer"},
    {"VELMORA_WARN_META_TEXTURE", "set", "off", "warns when a shader samples an image's metadata"},
    {"VELMORA_WAVE_STATS", "1", "off", "gathers shader wave statistics"},
    {"VELMORA_WINDOW_ICON", "path", "(none)", "BMP file of the window icon"},
    {"VELMORA_WINDOW_TITLE", "text", "the game's title", "the window title"},
    {"VELMORA_WORK_RETIRED", "not 0", "on", "0 stops retiring GPU work by tick"},
    {"VELMORA_WRITE_LOG", "number", "0",
     "mode of the log of the library's writes into guest memory"},
};

// Compares whole strings, so "1" does not catch "1ty" and "non-empty" does not catch "non-empty,
// not 0", whatever the order of the tests.
consteval Rule RuleOf(std::string_view text) {
    // Cuts off the second reading: "1 (frame pacing: 1ty; draw statistics: set)" leaves "1".
    // Without brackets find returns npos and substr keeps the whole text. The part in brackets is
    // never parsed; code that wants that reading passes its rule to FlagAs.
    text = text.substr(0, text.find(" ("));
    if (text == "1") return Rule::One;
    if (text == "1ty") return Rule::OneTy;
    if (text == "not 0") return Rule::NotZero;
    if (text == "set") return Rule::Set;
    if (text == "non-empty") return Rule::NonEmpty;
    if (text == "non-empty, not 0") return Rule::NonEmptyNotZero;
    if (text == "number") return Rule::Number;
    if (text == "real") return Rule::Real;
    // Five words share one rule: they tell people the form of the value, while the code hands it
    // over as raw text in each case.
    if (text == "text" || text == "path" || text == "list" || text == "size" || text == "hex") {
        return Rule::Text;
    }
    // A prefix test, because the settings key follows: "setting fsr1" and "setting jitter" give
    // the same Rule. The space is part of the prefix, so a bare "setting" is refused. The key
    // itself is not looked up here.
    if (text.starts_with("setting ")) return Rule::Setting;
    // A throw cannot be part of a constant evaluation, so reaching this line is a compile error
    // and not an exception at run time.
    throw "a switch's rule is not one of the rules above";
}

// Runs only during compilation, so the linear search costs nothing at run time. The pointer leads
// into All, which has static storage. Null means that no row has this name, and the caller has to
// test for it, as Name's constructor does.
consteval const Info* Find(std::string_view name) {
    for (const Info& info : All) {
        if (info.name == name) {
            return &info;
        }
    }
    return nullptr;
}

// Puts every row through RuleOf. Name checks just the rows that some code uses, so without this an
// unknown rule on an unread switch would go unnoticed. A bad rule shows as an evaluation that
// fails, not as a false result.
consteval bool EveryRuleKnown() {
    for (const Info& info : All) {
        // The result is dropped; what counts is that the call can be evaluated.
        RuleOf(info.rule);
    }
    return true;
}
static_assert(EveryRuleKnown());

// Has to list the same rules as the cases of FlagOf. A new on/off rule left out here is refused by
// FlagName; left out there, it would read every set value as off.
constexpr bool IsFlagRule(Rule rule) {
    return rule == Rule::One || rule == Rule::OneTy || rule == Rule::NotZero ||
           rule == Rule::Set || rule == Rule::NonEmpty || rule == Rule::NonEmptyNotZero;
}

// A switch's name; a name that is not in the table does not compile.
class Name {
public:
    // Not explicit, so that a call such as Text("VELMORA_CONFIG") converts the literal by itself.
    // Being consteval, it takes only a name known at compile time; one put together at run time
    // does not compile. Rule::Text is a start value that the lookup replaces.
    consteval Name(const char* text) : name{text}, rule{Rule::Text} {
        const Info* info = Find(text);
        // Has to come before the rule is read, since info is null for an unknown name.
        if (info == nullptr) {
            throw "not a registered VELMORA_ switch";
        }
        // Keeping the rule in the object spares each read a table search at run time.
        rule = RuleOf(info->rule);
    }

    // Null-terminated, as getenv needs it, and valid for the whole run, because a pointer kept in
    // a constant must refer to static storage.
    constexpr const char* c_str() const {
        return name;
    }

    // The row's main rule, without a reading in brackets. The derived name types test it in their
    // constructors, and Flag hands it to FlagOf.
    constexpr Rule ReadAs() const {
        return rule;
    }

private:
    const char* name;
    Rule rule;
};

// The name of a switch whose rule is one of the on/off rules.
class FlagName : public Name {
public:
    // The base constructor runs first, so the name is known to be in the table and ReadAs holds
    // its rule by the time it is tested. The type adds no data, so passing it on to Text as a
    // plain Name loses nothing.
    consteval FlagName(const char* text) : Name{text} {
        // VELMORA_HDR with "1ty" passes. VELMORA_RCAS with "setting rcas" and VELMORA_CPU_CHECK
        // with "text" do not compile here; Text and FlagAs take them.
        if (!IsFlagRule(ReadAs())) {
            throw "this switch is not read as on or off";
        }
    }
};

// The name of a switch read as a number.
class NumberName : public Name {
public:
    // Limits Number to rows with the rule "number", such as VELMORA_DUMP_FRAMES. It checks the
    // rule and not the value: the 0 to 16 in the row of VELMORA_COPY_THREADS is wording, and
    // applying it is left to the caller.
    consteval NumberName(const char* text) : Name{text} {
        if (ReadAs() != Rule::Number) {
            throw "this switch is not read as a number";
        }
    }
};

// The name of a switch read as a real number.
class RealName : public Name {
public:
    // Limits Real to rows such as VELMORA_STALL_MS. A row with the rule "number" is refused as
    // well, although its value would parse, so the number format in the table and the one in the
    // code stay the same.
    consteval RealName(const char* text) : Name{text} {
        if (ReadAs() != Rule::Real) {
            throw "this switch is not read as a real number";
        }
    }
};

// A set value under an on/off rule.
constexpr bool FlagOf(Rule rule, const char* value) {
    // value must not be null, so callers deal with an unset switch first. The tests look at the
    // first character alone, which exists even in an empty string, as its terminator.
    switch (rule) {
    case Rule::One:
        // "1" and "10" are on; "0", "true" and an empty value are off.
        return value[0] == '1';
    case Rule::OneTy:
        // Lower case only: "true" and "yes" are on, while "True", "Y" and "on" are off.
        return value[0] == '1' || value[0] == 't' || value[0] == 'y';
    case Rule::NotZero:
        // Leans towards on: an empty value and "off" both count as on, "0" and "01" as off.
        return value[0] != '0';
    case Rule::Set:
        // Even "0" counts as on; only a missing variable can give another result, through the
        // caller's unset.
        return true;
    case Rule::NonEmpty:
        // "0" is on under this rule, as for VELMORA_GUEST_SCALED; only an empty value is off.
        return value[0] != '\0';
    case Rule::NonEmptyNotZero:
        // Without the first test an empty value would be on, as it is under NotZero.
        return value[0] != '\0' && value[0] != '0';
    // Number, Real, Text and Setting have no on/off meaning. Flag cannot arrive here, because
    // FlagName refuses them; FlagAs can, as its rule is an ordinary argument.
    default:
        return false;
    }
}

// A set value under the number rule.
inline std::int64_t NumberOf(const char* value) {
    // Stops at the first character that does not fit: "12abc" gives 12, "-1" gives -1 and "0x10"
    // gives 0 in base 10. An empty value gives 0 too, and one beyond 64 bits becomes the nearest
    // limit. value must not be null.
    return std::strtoll(value, nullptr, 10);
}

// A set value under the real rule.
inline double RealOf(const char* value) {
    // Text after the number is ignored, so "16.7ms" gives 16.7, and an exponent is taken, so "1e2"
    // gives 100. A result of 0 does not tell a typed zero from a value without digits.
    return std::atof(value);
}

// The switch's value as it stands, or null while it is unset: for switches whose value the
// reading code takes apart itself, and for a reader that adds ranges or fallbacks of its own.
inline const char* Text(Name name) {
    // The pointer leads into the environment and is no copy: do not free it or write through it,
    // and copy the text if the environment may change while it is in use. A variable set to
    // nothing gives an empty string, not null.
    return std::getenv(name.c_str());
}

// Whether the switch is set, whatever its value.
inline bool IsSet(Name name) {
    // Gives the same answer as Rule::Set, but takes any registered name, including those read as
    // numbers or text.
    return Text(name) != nullptr;
}

// The switch under its own on/off rule; `unset` while it is unset.
inline bool Flag(FlagName name, bool unset = false) {
    // One lookup serves both the null test and the interpretation, so the two cannot see different
    // values.
    const char* value = Text(name);
    // unset stands in for a missing variable, not for an odd value. With unset true,
    // VELMORA_PIPELINE_CACHE under "1ty" is on when absent but off for "0" and also for "on". A
    // switch that is on by default needs true passed here, since the argument defaults to false.
    return value == nullptr ? unset : FlagOf(name.ReadAs(), value);
}

// Any switch read under the given on/off rule: for a reading that the switch's entry names in
// brackets beside its own rule.
inline bool FlagAs(Rule rule, Name name, bool unset = false) {
    const char* value = Text(name);
    // VELMORA_FRAME_STATS has the rule "1" and a second reading "1ty": for "true", Flag gives
    // false and this call with Rule::OneTy gives true. It also serves a "setting" row such as
    // VELMORA_DEFERRED_READBACK, which FlagName refuses. rule has to be an on/off rule; under
    // another, a set value reads as false.
    return value == nullptr ? unset : FlagOf(rule, value);
}

// The switch under the number rule; `unset` while it is unset.
inline std::int64_t Number(NumberName name, std::int64_t unset) {
    const char* value = Text(name);
    // With unset 8, VELMORA_DUMP_FRAMES gives 8 when absent, 20 for "20", and 0 when empty or
    // "many". No range is applied, so negative values reach the caller.
    return value == nullptr ? unset : NumberOf(value);
}

// The switch under the real rule; `unset` while it is unset.
inline double Real(RealName name, double unset) {
    const char* value = Text(name);
    // A set value without digits gives 0 and not unset: with unset 40, VELMORA_STALL_MS gives 40
    // when absent, 33.3 for "33.3" and 0 when empty.
    return value == nullptr ? unset : RealOf(value);
}

} // namespace Common::Switches

#pragma once

#include <string>
#include <string_view>

namespace station {

// The station's configuration as read from bin/FormLayout.ini. Fields are named after the
// keys; "1"/"0" settings stay text, true/false settings are bool, panel sizes are pixels.
struct StationSettings {
    bool debug = false;
    std::string serverIp;
    std::string imageUrl;
    std::string userNo;
    // As typed, or, once written, the marked digest (see passwordDigest).
    std::string password;
    std::string printModel;
    std::string printFlag;
    std::string printImage;
    std::string inputIp;
    std::string inputIp2;
    std::string outputIp;
    std::string outputIp2;
    std::string raster11;
    std::string raster12;
    std::string raster21;
    std::string raster22;
    std::string weight11;
    std::string weight22;
    std::string weighNumber11;
    std::string weighNumber22;
    std::string inputLike;
    std::string inputTimer;
    std::string outputTimer;
    std::string outputLike;
    bool outputOpenGate = false;
    bool inputBagPrint = false;
    bool outputNoBagPrint = false;
    std::string inputPrinter;
    std::string outputPrinter;
    bool handWorkArrive = false;
    int pnl_showList = 185;
    int pnl_client_left = 677;
    int rzpnl_inputCamera = 105;
    int rzpnl_outputCamera = 105; // not a key of its own: always follows rzpnl_inputCamera
    // Weigh as soon as the truck stands still (readings of stableSeconds within stableKg)
    // instead of at the end of the decision interval. Off by default.
    bool stableWeigh = false;
    std::string stableSeconds = "2";
    std::string stableKg = "20";
    // What the station folder keeps: days, and the free space under which the oldest go first.
    std::string retentionDays = "180";
    std::string minFreeGb = "2";
    // The lane journal (Log/journal.sqlite) and its evidence pictures: rows older than
    // journalDays go, and the oldest go while both together pass journalMaxMb (0 = no cap).
    std::string journalDays = "90";
    std::string journalMaxMb = "4096";
    // Where the Monitor serves /metrics and /health: "host:port", or a port alone for the
    // loopback address. Empty: not served.
    std::string metricsAddress;
    // Live video for the four camera panels (arrival plate, arrival panorama, leave plate,
    // leave panorama): an rtsp:// address each, credentials allowed in it. Empty: the panel
    // shows what the camera's plate events bring, as ever. The stream comes over TCP unless
    // videoUdp is set.
    std::string arrivalPlateVideo;
    std::string arrivalPanoramaVideo;
    std::string leavePlateVideo;
    std::string leavePanoramaVideo;
    bool videoUdp = false;
    // The Monitor starts with the desktop session (an autostart entry in ~/.config/autostart,
    // written or removed when the setting is changed in the settings dialog). Off by default.
    bool autoStart = false;
    // Checks against a scale made to lie, each off while empty. zeroKg: the next truck is let
    // in only once the scale reads within this of 0. tareCheckPercent: an empty weight further
    // than this from the median of the truck's last empty weighings waits for an operator.
    // jumpKg: a step this large while the truck stands still waits for an operator.
    std::string zeroKg;
    std::string tareCheckPercent;
    std::string jumpKg;
    // The central room: the MQTT broker ("host", "host:port", "mqtt://" or "mqtts://"; empty:
    // not connected), the station's broker user and password (kept as typed, like a camera's
    // password in a video address: the broker needs it; the file is its owner's only), the CA
    // file that verifies the broker (set: TLS), the names in the topics, and whether operators
    // there may command the lanes (off: every command is refused).
    std::string mqttAddress;
    std::string mqttUser;
    std::string mqttPassword;
    std::string mqttCa;
    std::string siteName;
    std::string stationName;
    bool mqttCommands = false;
};

// Section of every station key in FormLayout.ini.
inline constexpr std::string_view kSettingsSection = "FRMMAIN_LANECAM";
// Reset marker key and the value that makes the next read discard the section.
inline constexpr std::string_view kSettingsDelFlagKey = "!@#DelFlag";
inline constexpr std::string_view kSettingsDelFlagValue = "!@#123";
// The password is stored as this prefix followed by its lowercase MD5, never in the clear.
inline constexpr std::string_view kPasswordDigestPrefix = "md5:";

// One key of stationBinFolder()/"FormLayout.ini". Mode 0 reads (value out, true when found;
// a section marked for reset is erased instead and false returned), mode 1 writes value,
// mode 2 deletes the key and marks the section for reset (true when the key existed).
// Section and key names are used upper-case; the bin folder is created when missing.
bool settingsValue(std::string_view section, std::string_view key, std::string& value, int mode);

// Reads (0 or 3), writes (1 or 4) or deletes (2 or 5) every station key, in order. A read
// normalises each found value into the record and leaves missing keys untouched. The
// arrival instance has no handWorkArrive key. False for an unknown mode or a failed write.
bool loadSaveSettings(StationSettings& settings, int mode, bool withHandWorkArrive = true);

// The lowercase MD5 of the password that the station sends to the backend, whether the
// record holds the password as typed or already as its stored digest.
std::string passwordDigest(const StationSettings& settings);

// The form in which a password is written to the file: marked digest, never plain.
std::string storedPasswordForm(std::string_view password);

} // namespace station

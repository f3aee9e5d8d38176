# Turns the emulated board's log into the controller's command log:
# time (seconds since the first logged event), command, value.
# Input lines: <µs> /dev/ttyS2 write cmd=0x91 value=130 checksum=ok applied=1 bytes=...
BEGIN {
    OFS = ","
    name["0x90"] = "SpeedControlOnOff"; name["0x91"] = "DesireSpeed"
    name["0x92"] = "SpeedPIDProportional"; name["0x93"] = "SpeedPIDIntegral"
    name["0x94"] = "SpeedPIDDifferential"; name["0x96"] = "PositionControlOnOff"
    name["0x97"] = "DesireEncoderCount"; name["0x98"] = "PositionProportionPoint"
    name["0xa0"] = "CarLight"; name["0xa1"] = "Winker"; name["0xa2"] = "Alarm"
    name["0xa3"] = "Steering"; name["0xa5"] = "CameraXServoControl"
    name["0xa7"] = "CameraYServoControl"; name["0xb0"] = "EncoderCounter"
    print "time", "command", "value"
}
NR == 1 { t0 = $1 }
$2 == "/dev/ttyS2" && $3 == "write" {
    cmd = substr($4, 5); value = substr($5, 7)
    printf "%.6f,%s,%s\n", ($1 - t0) / 1e6, (cmd in name ? name[cmd] : cmd), value
}

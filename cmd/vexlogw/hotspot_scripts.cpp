// The hotspot scripts, carried inside the program and written out before
// every run. Both print exactly one result line and end with status 0 after
// any failure they catch; a non-zero status means the interpreter itself
// failed.
#include "cmd/vexlogw/hotspot_runner.hpp"

namespace vexlo {

// Windows PowerShell, through the .NET bridge to the Windows Runtime's
// tethering interface. The state is read once, before anything changes, and
// reported by "start" with the earlier name and passphrase.
const std::string_view hotspot_script_ps1 =
    R"ps1(param([string]$Action, [string]$Ssid, [string]$Pass)
$ErrorActionPreference = 'Stop'
try {
    Add-Type -AssemblyName System.Runtime.WindowsRuntime
    $asTask = [System.WindowsRuntimeSystemExtensions].GetMethods() |
        Where-Object { $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 }
    $asTaskOperation = $asTask |
        Where-Object { $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1' } |
        Select-Object -First 1
    $asTaskAction = $asTask |
        Where-Object { $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncAction' } |
        Select-Object -First 1
    function Wait-Operation($operation, [Type]$resultType) {
        $task = $asTaskOperation.MakeGenericMethod($resultType).Invoke($null, @($operation))
        $null = $task.Wait(-1)
        $task.Result
    }
    function Wait-Action($action) {
        $task = $asTaskAction.Invoke($null, @($action))
        $null = $task.Wait(-1)
    }
    $null = [Windows.Networking.Connectivity.NetworkInformation, Windows.Networking.Connectivity, ContentType = WindowsRuntime]
    $null = [Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager, Windows.Networking.NetworkOperators, ContentType = WindowsRuntime]
    $resultType = [Windows.Networking.NetworkOperators.NetworkOperatorTetheringOperationResult, Windows.Networking.NetworkOperators, ContentType = WindowsRuntime]

    $connection = [Windows.Networking.Connectivity.NetworkInformation]::GetInternetConnectionProfile()
    if ($null -eq $connection) {
        Write-Output 'ERR|NO_INTERNET'
        exit 0
    }
    $manager = [Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager]::CreateFromConnectionProfile($connection)
    $config = $manager.GetCurrentAccessPointConfiguration()
    $state = $manager.TetheringOperationalState.ToString()

    if ($Action -eq 'status') {
        Write-Output ('OK|' + $state + '|' + $config.Ssid + '|')
        exit 0
    }
    if ($Action -eq 'start') {
        $oldSsid = $config.Ssid
        $oldPass = $config.Passphrase
        if ($state -eq 'On') {
            $null = Wait-Operation $manager.StopTetheringAsync() $resultType
        }
        $config.Ssid = $Ssid
        $config.Passphrase = $Pass
        Wait-Action $manager.ConfigureAccessPointAsync($config)
        $result = Wait-Operation $manager.StartTetheringAsync() $resultType
        if ($result.Status.ToString() -ne 'Success') {
            Write-Output ('ERR|START_FAILED ' + $result.Status.ToString() + ' ' + $result.AdditionalErrorMessage)
            exit 0
        }
        Write-Output ('OK|' + $state + '|' + $oldSsid + '|' + $oldPass)
    } else {
        if ($state -eq 'On') {
            $null = Wait-Operation $manager.StopTetheringAsync() $resultType
        }
        if ($Ssid -ne '') {
            $config.Ssid = $Ssid
            $config.Passphrase = $Pass
            Wait-Action $manager.ConfigureAccessPointAsync($config)
        }
        if ($Action -eq 'restore-on') {
            $null = Wait-Operation $manager.StartTetheringAsync() $resultType
        }
        Write-Output 'OK|done||'
    }
} catch {
    Write-Output ('ERR|' + $_.Exception.Message)
}
)ps1";

// POSIX sh for NetworkManager. The gateway keeps one Wi-Fi connection
// profile of its own, "vexlo-hotspot", in access-point mode with the
// computer at 192.168.137.1/24 and connection sharing, so the address the
// page is told is true here as well.
//
// The name and passphrase come in the environment, never as arguments,
// since every local user can read a process's arguments. For the same reason
// the passphrase reaches nmcli through a passwd-file on its standard input
// (printf is built into sh, so it is on no command line either). The profile
// is made anew for every new name without a stored passphrase, so that
// NetworkManager takes the one given at activation and keeps it.
const std::string_view hotspot_script_sh = R"sh(#!/bin/sh
# Switches a Wi-Fi hotspot through NetworkManager for the vexlo gateway.
# Usage: sh qarn-gateway-hotspot.sh start|restore-on|restore-off|status
# Name and passphrase: VEXLO_HOTSPOT_SSID, VEXLO_HOTSPOT_PASS.
# Prints one line, OK|... or ERR|..., and ends with status 0.
set -u
LC_ALL=C
export LC_ALL
action=${1-}
ssid=${VEXLO_HOTSPOT_SSID-}
pass=${VEXLO_HOTSPOT_PASS-}
con=vexlo-hotspot
address=192.168.137.1/24

fail() {
    printf 'ERR|%s\n' "$(printf '%s' "$*" | tr '\n' ' ')"
    exit 0
}

# nmcli -t and -g put a backslash before ':' and '\' in values.
unescape() {
    printf '%s' "$1" | sed 's/\\\(.\)/\1/g'
}

has_line() {
    printf '%s\n' "$1" | grep -qxF -- "$2"
}

command -v nmcli >/dev/null 2>&1 || fail "nmcli not found: the hotspot needs NetworkManager"

out=$(nmcli -t -f CONNECTIVITY general 2>&1) || fail "nmcli: $out"
if [ "$out" = none ]; then
    printf 'ERR|NO_INTERNET\n'
    exit 0
fi

out=$(nmcli -t -f NAME connection show 2>&1) || fail "nmcli: $out"
exists=no
has_line "$out" "$con" && exists=yes

out=$(nmcli -t -f NAME connection show --active 2>&1) || fail "nmcli: $out"
state=Off
has_line "$out" "$con" && state=On

prev_ssid=
prev_pass=
if [ "$exists" = yes ]; then
    out=$(nmcli -g 802-11-wireless.ssid connection show "$con" 2>&1) || fail "nmcli: $out"
    prev_ssid=$(unescape "$out")
    out=$(nmcli -s -g 802-11-wireless-security.psk connection show "$con" 2>&1) || fail "nmcli: $out"
    prev_pass=$(unescape "$out")
fi

# (Re)makes the profile for the name $1, with no passphrase stored yet.
configure() {
    devices=$(nmcli -t -f DEVICE,TYPE device 2>&1) || fail "nmcli: $devices"
    wifi=$(printf '%s\n' "$devices" | sed -n 's/^\(.*\):wifi$/\1/p' | head -n 1)
    [ -n "$wifi" ] || fail "no Wi-Fi device found"
    if [ "$exists" = yes ]; then
        out=$(nmcli connection delete "$con" 2>&1) || fail "nmcli: $out"
        exists=no
    fi
    out=$(nmcli connection add type wifi ifname "$wifi" con-name "$con" autoconnect no \
        ssid "$1" 802-11-wireless.mode ap 802-11-wireless.band bg \
        ipv4.method shared ipv4.addresses "$address" ipv6.method ignore \
        wifi-sec.key-mgmt wpa-psk 2>&1) || fail "nmcli: $out"
    exists=yes
}

# Activates the profile with the passphrase $1, given on standard input.
activate() {
    printf '802-11-wireless-security.psk:%s\n' "$1" |
        nmcli connection up "$con" passwd-file /dev/stdin 2>&1
}

stop_if_on() {
    if [ "$state" = On ]; then
        nmcli connection down "$con" >/dev/null 2>&1
    fi
}

case $action in
status)
    printf 'OK|%s|%s|\n' "$state" "$prev_ssid"
    ;;
start)
    # A WPA passphrase is printable ASCII; anything else would also break
    # the one-line passwd-file.
    case $pass in
    *[![:print:]]*) fail "the passphrase must be printable ASCII" ;;
    esac
    stop_if_on
    configure "$ssid"
    out=$(activate "$pass") || fail "START_FAILED activation $out"
    printf 'OK|%s|%s|%s\n' "$state" "$prev_ssid" "$prev_pass"
    ;;
*)
    stop_if_on
    if [ -n "$ssid" ]; then
        configure "$ssid"
        if [ "$action" = restore-on ]; then
            activate "$pass" >/dev/null
        fi
    elif [ "$exists" = yes ]; then
        # No profile of ours was there before: take the one we made away.
        out=$(nmcli connection delete "$con" 2>&1) || fail "nmcli: $out"
    fi
    printf 'OK|done||\n'
    ;;
esac
exit 0
)sh";

} // namespace vexlo

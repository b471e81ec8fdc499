#include "agent/components/install_script.h"

namespace dorv::agent {

const std::string_view kImporterInstallScript = R"ps(param(
  [Parameter(Mandatory = $true)][string]$Package,
  [Parameter(Mandatory = $true)][string]$Program,
  [Parameter(Mandatory = $true)][string]$Log,
  [Parameter(Mandatory = $true)][string]$Mode
)
$ErrorActionPreference = 'Stop'
Start-Transcript -Path $Log -Force | Out-Null
try {
  $drv = Join-Path $Package 'drv'
  $scoped = $Mode -eq 'scoped'
  $store = Join-Path $env:SystemRoot 'System32\DriverStore\FileRepository'
  $ude = 'ROOT\USBIP_WIN2\UDE'

  # The scoped filter refuses to share the computer with the stock, class-wide one.
  if ($scoped) {
    if (Get-ChildItem -Path $store -Directory -Filter 'usbip2_filter.inf_amd64_*' -ErrorAction SilentlyContinue) {
      throw 'stock usbip2_filter.inf is staged'
    }
    $signature = (Get-AuthenticodeSignature -FilePath (Join-Path $drv 'usbip2_filter.sys')).Status
    if ("$signature" -ne 'Valid') { throw "usbip2_filter.sys signature: $signature" }
  }

  New-Item -ItemType Directory -Force -Path $Program | Out-Null
  Copy-Item -Path (Join-Path $Package 'bin\*') -Destination $Program -Recurse -Force

  $controller = Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | ? { $_.HardwareID -contains $ude } | Select-Object -First 1
  if ($controller) {
    & pnputil.exe /add-driver (Join-Path $drv 'usbip2_ude.inf') /install
  } else {
    & (Join-Path $Package 'bin\devnode.exe') install (Join-Path $drv 'usbip2_ude.inf') $ude
    if ($LASTEXITCODE -ne 0) { throw "devnode install: $LASTEXITCODE" }
  }

  if ($scoped) {
    Copy-Item -Path (Join-Path $drv 'usbip2_filter.sys') -Destination (Join-Path $env:SystemRoot 'System32\drivers') -Force
    $img = '\SystemRoot\System32\drivers\usbip2_filter.sys'
  } else {
    & pnputil.exe /add-driver (Join-Path $drv 'usbip2_filter.inf')
    $folder = Get-ChildItem -Path $store -Directory -Filter 'usbip2_filter.inf_amd64_*' |
      ? { Test-Path (Join-Path $_.FullName 'usbip2_filter.sys') } | Sort-Object LastWriteTime -Descending | Select-Object -First 1
    if (-not $folder) { throw 'filter package not in the driver store' }
    $img = '\SystemRoot\System32\DriverStore\FileRepository\' + $folder.Name + '\usbip2_filter.sys'
  }

  # Through the service manager: the agent's check asks it, not the registry.
  & sc.exe create usbip2_filter type= kernel start= demand error= severe binPath= $img DisplayName= 'USBip Upper Filter for USBHUB3'
  $code = $LASTEXITCODE
  if ($code -eq 1073) {
    & sc.exe config usbip2_filter start= demand binPath= $img
    if ($LASTEXITCODE -ne 0) { throw "sc config: $LASTEXITCODE" }
  } elseif ($code -ne 0) {
    throw "sc create: $code"
  }
  $parameters = 'HKLM:\SYSTEM\CurrentControlSet\Services\usbip2_filter\Parameters'
  New-Item -Path $parameters -Force | Out-Null
  New-ItemProperty -Path $parameters -Name VerboseOn -PropertyType DWord -Value 1 -Force | Out-Null

  $hub = $null
  for ($try = 0; $try -lt 30 -and -not $hub; $try++) {
    $controller = Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | ? { $_.HardwareID -contains $ude } | Select-Object -First 1
    if ($controller) {
      $hub = Get-PnpDevice -PresentOnly -InstanceId 'USB\ROOT_HUB30\*' -ErrorAction SilentlyContinue | ? {
        (Get-PnpDeviceProperty -InstanceId $_.InstanceId -KeyName DEVPKEY_Device_Parent).Data -eq $controller.InstanceId
      } | Select-Object -First 1
    }
    if (-not $hub) { Start-Sleep -Seconds 1 }
  }
  if (-not $hub) { throw 'root hub of the emulated controller not found' }

  # Bound to this one hub, last in its list.
  $key = 'HKLM:\SYSTEM\CurrentControlSet\Enum\' + $hub.InstanceId
  $old = @((Get-ItemProperty -Path $key -Name UpperFilters -ErrorAction SilentlyContinue).UpperFilters)
  $filters = @($old | ? { $_ -and $_ -ne 'usbip2_filter' }) + 'usbip2_filter'
  Set-ItemProperty -Path $key -Name UpperFilters -Type MultiString -Value $filters

  Disable-PnpDevice -InstanceId $hub.InstanceId -Confirm:$false
  Enable-PnpDevice -InstanceId $hub.InstanceId -Confirm:$false
  $stack = (Get-PnpDeviceProperty -InstanceId $hub.InstanceId -KeyName DEVPKEY_Device_Stack).Data
  Write-Output ('stack: ' + ($stack -join ' | '))
} finally {
  Stop-Transcript | Out-Null
}
)ps";

}  // namespace dorv::agent

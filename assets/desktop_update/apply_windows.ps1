# Desktop updater entry point on Windows. This build ships for Linux only: the script
# refuses every request and says so in the attempt's result, leaving the installation as it is.
param(
    [Parameter(Mandatory = $true)][string]$Request,
    [string]$Unit = ""
)

$folder = Split-Path -Parent $Request
$result = Join-Path $folder "result.json"
$record = @{
    state  = "failed_before_stop"
    detail = "Обновление для Windows не поддерживается этой сборкой"
    unit   = $Unit
    time   = (Get-Date).ToUniversalTime().ToString("o")
}
$temporary = "$result.tmp"
$record | ConvertTo-Json | Set-Content -Path $temporary -Encoding UTF8
Move-Item -Force -Path $temporary -Destination $result
exit 1

@echo off
rem uninstall.cmd: stops the korvel service and removes it with what the INF
rem installed. Run it as an administrator, beside korvel.inf. sc.exe where it
rem exists (XP), net stop otherwise (a stock Windows 2000); see install.cmd.
rem
rem A handle still open on \\.\kor_vel (a korvelctl that is running) keeps
rem the driver loaded: the service is then only marked for deletion, and goes
rem when that handle closes. The day logs in %SystemRoot%\security\logs stay.
setlocal
cd /d "%~dp0"
if not exist korvel.inf (
  echo uninstall.cmd: korvel.inf is not in %~dp0
  exit /b 1
)
set tool=sc
if not exist "%SystemRoot%\system32\sc.exe" set tool=net
if /i "%KORVEL_SERVICE_TOOL%"=="net" set tool=net
rem Stopping a service that is not running fails; that is no fault here.
if "%tool%"=="sc" (
  sc stop korvel >nul 2>&1
) else (
  net stop korvel >nul 2>&1
)
rundll32 setupapi,InstallHinfSection DefaultUninstall 132 .\korvel.inf
if exist "%SystemRoot%\system32\drivers\korvel.sys" (
  echo uninstall.cmd: korvel.sys is still in %SystemRoot%\system32\drivers: is the driver still loaded?
  exit /b 1
)
echo uninstall.cmd: korvel is removed
exit /b 0

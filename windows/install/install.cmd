@echo off
rem install.cmd: installs korvel from this folder and starts it. Run it as an
rem administrator on Windows 2000 or XP, beside korvel.inf, korvel.sys,
rem korvelctl.exe and korvel-boot.cmd.
rem
rem The INF copies korvel.sys to %SystemRoot%\system32\drivers, korvelctl.exe
rem and korvel-boot.cmd to %SystemRoot%\system32, and registers the korvel
rem service (a kernel driver started on demand, depending on IpFilterDriver).
rem Starting it then starts IpFilterDriver first. sc.exe ships with XP; a
rem stock Windows 2000 lacks it (it is in the Support Tools), so there the
rem script starts the service with net start. KORVEL_SERVICE_TOOL=net makes
rem it use net start even where sc exists.
setlocal
cd /d "%~dp0"
for %%f in (korvel.inf korvel.sys korvelctl.exe korvel-boot.cmd) do (
  if not exist %%f (
    echo install.cmd: %%f is not in %~dp0
    exit /b 1
  )
)
rundll32 setupapi,InstallHinfSection DefaultInstall 132 .\korvel.inf
if not exist "%SystemRoot%\system32\drivers\korvel.sys" (
  echo install.cmd: the INF did not copy korvel.sys
  exit /b 1
)
set tool=sc
if not exist "%SystemRoot%\system32\sc.exe" set tool=net
if /i "%KORVEL_SERVICE_TOOL%"=="net" set tool=net
if "%tool%"=="sc" (
  sc start korvel
) else (
  net start korvel
)
if errorlevel 1 (
  echo install.cmd: korvel is installed but did not start
  exit /b 1
)
echo install.cmd: korvel is installed and started; korvelctl load and korvelctl start filter
exit /b 0

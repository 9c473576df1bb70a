@echo off
rem upgrade.cmd FOLDER: replaces the installed helper (the file the service
rem is registered with) and the client beside it with those in FOLDER, and
rem waits until the helper answers ping. Run with the previous version's
rem folder, it is the rollback. Run as administrator. The brand sidecar beside
rem the installed helper stays, and so does the service's registration.
rem   ZEL_WAIT_SECONDS   how long to wait for each step (default 60)
rem Exit 0: the programs of FOLDER run and answer. Otherwise one line on
rem standard error: 2 usage (also FOLDER the installed one)   3 not installed   5 did not stop
rem   6 program not replaced (the old one was started again)   7 no answer
rem   8 the brand sidecar beside it cannot be read
setlocal EnableExtensions
set "FROM=%~f1"
if not defined ZEL_WAIT_SECONDS set "ZEL_WAIT_SECONDS=60"
rem The service's name, as the helper beside this script takes it from the
rem brand sidecar there (zel-tun-ctl brand).
set "SERVICE="
for /f "tokens=1,* delims==" %%a in ('call "%~dp0zel-tun-ctl.exe" brand 2^>nul') do if "%%a"=="serviceName" set "SERVICE=%%b"
if not defined SERVICE goto no_brand

if "%~1"=="" goto usage
if not exist "%FROM%\zel-tun-helper.exe" goto no_program
sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto not_installed
rem The installed program's folder, wherever this script was run from.
set "IMAGE="
for /f "tokens=2,*" %%a in ('reg query "HKLM\System\CurrentControlSet\Services\%SERVICE%" /v ImagePath 2^>nul ^| find "ImagePath"') do set "IMAGE=%%b"
if not defined IMAGE goto not_installed
set "IMAGE=%IMAGE:"=%"
for %%f in ("%IMAGE%") do set "TARGET=%%~dpf"
rem A program cannot be copied onto itself.
if /i "%FROM%\"=="%TARGET%" goto same_folder

rem The stop ends the running core; the client starts a new one later.
sc stop "%SERVICE%" >nul 2>&1
set /a "LEFT=%ZEL_WAIT_SECONDS%"
:wait_stopped
sc query "%SERVICE%" | find "STOPPED" >nul 2>&1
if not errorlevel 1 goto stopped
if %LEFT% LEQ 0 goto not_stopped
set /a "LEFT-=1"
ping -n 2 127.0.0.1 >nul
goto wait_stopped

:stopped
rem The stopped process may hold its file a moment longer.
set /a "LEFT=%ZEL_WAIT_SECONDS%"
:copy
copy /y "%FROM%\zel-tun-helper.exe" "%TARGET%zel-tun-helper.exe" >nul 2>&1
if not errorlevel 1 goto copied
if %LEFT% LEQ 0 goto not_copied
set /a "LEFT-=1"
ping -n 2 127.0.0.1 >nul
goto copy
:copied
if exist "%FROM%\zel-tun-ctl.exe" copy /y "%FROM%\zel-tun-ctl.exe" "%TARGET%zel-tun-ctl.exe" >nul 2>&1
sc start "%SERVICE%" >nul 2>&1
"%TARGET%zel-tun-ctl.exe" wait --timeout %ZEL_WAIT_SECONDS%000 >nul 2>&1
if errorlevel 1 goto no_answer
echo upgrade.cmd: service %SERVICE% runs the helper from %FROM% and answers
exit /b 0

:usage
>&2 echo upgrade.cmd: usage: upgrade.cmd FOLDER (the folder of the version to run)
exit /b 2
:no_program
>&2 echo upgrade.cmd: no zel-tun-helper.exe in %FROM%
exit /b 2
:same_folder
>&2 echo upgrade.cmd: %FROM% is the installed program's folder: give the folder of the version to run
exit /b 2
:not_installed
>&2 echo upgrade.cmd: service %SERVICE% is not installed: run install.cmd
exit /b 3
:not_stopped
>&2 echo upgrade.cmd: service %SERVICE% did not stop within %ZEL_WAIT_SECONDS% s
exit /b 5
:not_copied
sc start "%SERVICE%" >nul 2>&1
>&2 echo upgrade.cmd: could not replace %TARGET%zel-tun-helper.exe within %ZEL_WAIT_SECONDS% s; the previous version was started again
exit /b 6
:no_answer
>&2 echo upgrade.cmd: the helper from %FROM% did not answer ping within %ZEL_WAIT_SECONDS% s: roll back with upgrade.cmd and the previous version's folder
exit /b 7
:no_brand
>&2 echo upgrade.cmd: the brand sidecar beside this script cannot be read, so the service's name is unknown: see "%~dp0zel-tun-ctl.exe" brand
exit /b 8

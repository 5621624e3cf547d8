# The Debian package: the ZOK executable with its menu entry and icon, as the
# install rules of src/app lay them out. Depends comes from the libraries the
# executable links (dpkg-shlibdeps); the CJK font is what renders the window's
# Japanese texts, and Qt's translations put Qt's own buttons and dialogs in
# the user's language.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZOK maintainers <maintainers@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "hands a folder's files to another computer, protected by a password")
# Lines stay short: the package tools show the description as written.
set(CPACK_PACKAGE_DESCRIPTION "ZOK shares a folder from one computer and fetches its files on
another, directly over a home network or the internet. Its server tab learns
the public address, opens a tunnel and announces itself on the LAN; its client
tab lists the folder and downloads files. The window is in Japanese.
The ngrok tunnel agent is not included.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, qt6-translations-l10n")
include(CPack)

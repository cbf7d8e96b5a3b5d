// Placeholder so the padim library has a translation unit until its first source lands.

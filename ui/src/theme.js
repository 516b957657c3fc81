import { createTheme } from '@mui/material/styles';

// No font file ships with the page: the text falls back along this list to
// the first installed family (fontconfig maps Helvetica and Arial to a
// metric-compatible family where one is installed).
const fontFamily = '"Roboto", "Helvetica", "Arial", sans-serif';

const theme = createTheme({
  palette: {
    mode: 'light',
    primary: { main: '#3f51b5', light: '#7986cb', dark: '#303f9f', contrastText: '#fff' },
    secondary: { main: '#f50057', light: '#ff4081', dark: '#c51162', contrastText: '#fff' },
    error: { main: '#f44336' },
    success: { main: '#4caf50' },
    background: { default: '#fafafa', paper: '#fff' },
    text: {
      primary: 'rgba(0, 0, 0, 0.87)',
      secondary: 'rgba(0, 0, 0, 0.54)',
      disabled: 'rgba(0, 0, 0, 0.38)',
    },
  },
  spacing: 8,
  shape: { borderRadius: 4 },
  breakpoints: { values: { xs: 0, sm: 600, md: 960, lg: 1280, xl: 1920 } },
  typography: {
    fontFamily,
    h4: { fontSize: '2.125rem', fontWeight: 400, lineHeight: 1.235 },
    h5: { fontSize: '1.5rem', fontWeight: 400, lineHeight: 1.334 },
    body1: { fontSize: '1rem', fontWeight: 400, lineHeight: 1.5 },
    body2: { fontSize: '0.875rem', fontWeight: 400, lineHeight: 1.43 },
    button: { fontSize: '0.875rem', fontWeight: 500, lineHeight: 1.75, textTransform: 'uppercase' },
  },
  components: {
    // Toasts carry white text on every colour. MUI would pick dark text on
    // the success green, whose contrast with white falls just short of its
    // 3:1 rule.
    MuiAlert: {
      styleOverrides: {
        filled: { color: '#fff' },
      },
    },
    // The page body uses the small body style (14 px), not the body style.
    MuiCssBaseline: {
      styleOverrides: (theme) => ({
        body: { ...theme.typography.body2 },
      }),
    },
  },
});

export default theme;
